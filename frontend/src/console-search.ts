// Find in a console: every line it keeps, live as lines come in. Matches
// are whole lines for the count and for next/previous; every occurrence in
// a line on screen is marked.
import { compileQuery, LineSearch, type ConsoleStore } from "./console-store";
import type { ConsoleView } from "./console-view";
import { h } from "./dom";

/** Lines looked at per frame: a few milliseconds, however large the store. */
const LINES_PER_FRAME = 50_000;

export class ConsoleSearch {
  readonly el: HTMLElement;
  private readonly input: HTMLInputElement;
  private readonly regex: HTMLInputElement;
  private readonly matchCase: HTMLInputElement;
  private readonly onlyMatching: HTMLInputElement;
  private readonly countEl: HTMLElement;
  private readonly prevBtn: HTMLButtonElement;
  private readonly nextBtn: HTMLButtonElement;
  private search: LineSearch | null = null;
  /** Index in the hits of the current match, or -1 before the first move. */
  private current = -1;
  private timer: number | undefined;

  constructor(
    private readonly store: ConsoleStore,
    private readonly view: ConsoleView,
    private readonly reveal: (line: number) => void,
  ) {
    const check = (label: string, testid: string) => {
      const box = h("input", { type: "checkbox", "data-testid": testid });
      box.addEventListener("change", () => this.restart());
      return [box, h("label", { class: "console-find-opt" }, box, ` ${label}`)] as const;
    };
    this.input = h("input", {
      type: "search",
      class: "console-find-input",
      placeholder: "Find in output",
      "aria-label": "Find in output",
      "data-testid": "console-find",
      spellcheck: "false",
      autocomplete: "off",
    });
    this.input.addEventListener("input", () => {
      window.clearTimeout(this.timer);
      this.timer = window.setTimeout(() => this.restart(), 120);
    });
    this.input.addEventListener("keydown", (e) => {
      if (e.key !== "Enter") return;
      e.preventDefault();
      window.clearTimeout(this.timer);
      if (this.search === null) this.restart();
      this.move(e.shiftKey ? -1 : 1);
    });
    const [regex, regexLabel] = check("Regular expression", "console-find-regex");
    const [matchCase, caseLabel] = check("Match case", "console-find-case");
    const [only, onlyLabel] = check("Only matching lines", "console-find-only");
    this.regex = regex;
    this.matchCase = matchCase;
    this.onlyMatching = only;
    this.prevBtn = h("button", { type: "button", class: "btn small", "aria-label": "Previous match", title: "Previous match (Shift+Enter)" }, "↑");
    this.nextBtn = h("button", { type: "button", class: "btn small", "aria-label": "Next match", title: "Next match (Enter)" }, "↓");
    this.prevBtn.addEventListener("click", () => this.move(-1));
    this.nextBtn.addEventListener("click", () => this.move(1));
    this.countEl = h("span", { class: "console-meta console-find-count", "data-testid": "console-find-count", role: "status" });
    this.el = h(
      "div",
      { class: "console-find", role: "search" },
      this.input,
      this.prevBtn,
      this.nextBtn,
      this.countEl,
      regexLabel,
      caseLabel,
      onlyLabel,
    );
    this.showCount();
  }

  dispose(): void {
    window.clearTimeout(this.timer);
  }

  /** Starts the search over from the query as it now stands. */
  private restart(): void {
    const re = compileQuery({ text: this.input.value, regex: this.regex.checked, matchCase: this.matchCase.checked });
    this.current = -1;
    if (typeof re === "string") {
      this.search = null;
      this.input.setAttribute("aria-invalid", "true");
      this.countEl.textContent = `Not a valid regular expression: ${re}`;
      this.apply();
      return;
    }
    this.input.removeAttribute("aria-invalid");
    this.search = re === null ? null : new LineSearch(this.store, re);
    this.apply();
  }

  private apply(): void {
    const s = this.search;
    this.view.setHighlight(s ? { re: s.re, current: this.currentLine() } : null);
    this.view.setFilter(s && this.onlyMatching.checked ? s.hits : null);
    this.showCount();
  }

  private currentLine(): number {
    return this.search && this.current >= 0 ? (this.search.hits[this.current] ?? -1) : -1;
  }

  /** After each frame: looks at the next lines, so that matches keep up with the output. */
  drawn(): void {
    const s = this.search;
    if (!s || s.done) return;
    if (s.step(LINES_PER_FRAME) && this.view.filtered) this.view.filterGrew();
    this.showCount();
    this.view.schedule();
  }

  /** The store let lines go: hits on them go too. */
  dropped(): void {
    const s = this.search;
    if (!s) return;
    const before = s.hits.length;
    s.dropBefore(this.store.first);
    if (this.current >= 0) this.current = Math.max(-1, this.current - (before - s.hits.length));
    this.apply();
  }

  private move(step: number): void {
    const s = this.search;
    if (!s) return;
    while (!s.done) s.step(LINES_PER_FRAME);
    const n = s.hits.length;
    if (n === 0) {
      this.showCount();
      return;
    }
    this.current = this.current < 0 ? (step > 0 ? 0 : n - 1) : (this.current + step + n) % n;
    const line = s.hits[this.current]!;
    this.view.setHighlight({ re: s.re, current: line });
    this.reveal(line);
    this.showCount();
  }

  private showCount(): void {
    const s = this.search;
    const has = s !== null && s.hits.length > 0;
    this.prevBtn.disabled = !has;
    this.nextBtn.disabled = !has;
    if (!s) {
      if (this.input.getAttribute("aria-invalid") !== "true") this.countEl.textContent = "";
      return;
    }
    const n = s.hits.length;
    const lines = `${n} ${n === 1 ? "line" : "lines"}`;
    const more = s.done ? "" : "…";
    this.countEl.textContent = this.current >= 0 ? `${this.current + 1} of ${lines}${more}` : n === 0 && s.done ? "No match" : `${lines}${more}`;
  }
}
