// Find in a console: every line it keeps, live as lines come in. Matches
// are whole lines for the count and for next/previous; every occurrence in
// a line on screen is marked.
import { parseAnsi, styleToCss, visibleText } from "./ansi";
import { ApiError, searchJobLog, type LogSearchReply } from "./api";
import { compileQuery, LineSearch, type ConsoleStore } from "./console-store";
import type { ConsoleView } from "./console-view";
import { errorText, h } from "./dom";

/** Lines looked at per frame: a few milliseconds, however large the store. */
const LINES_PER_FRAME = 50_000;
/** Matches of the whole log asked for at a time. */
const WHOLE_LOG_PAGE = 500;

/** One matching line of a job's whole log, drawn with its colours. */
function resultItem(line: number, raw: string): HTMLLIElement {
  const text = h("span", { class: "result-text" });
  for (const seg of parseAnsi(visibleText(raw), {}).segments) {
    const span = h("span", {}, seg.text);
    const css = styleToCss(seg.style);
    if (css) span.style.cssText = css;
    text.appendChild(span);
  }
  return h("li", { "data-line": line }, h("span", { class: "result-line" }, String(line)), text);
}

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
  /** The matches of the job's whole log, when the console does not hold all of it. */
  private readonly results: HTMLOListElement;
  private readonly moreBtn: HTMLButtonElement;
  private whole: { id: number; reply: LogSearchReply; error: string | null; loading: boolean } | null = null;
  private wholeAbort: AbortController | null = null;
  /** Index in the hits of the current match, or -1 before the first move. */
  private current = -1;
  private timer: number | undefined;

  constructor(
    private readonly store: ConsoleStore,
    private readonly view: ConsoleView,
    private readonly reveal: (line: number) => void,
    /** The job whose log the server searches whole, when the console does not hold all of it. */
    private readonly wholeLogJob: () => number | null = () => null,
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
    this.results = h("ol", { class: "console-find-results", "aria-label": "Matching lines of the whole log", "data-testid": "console-find-results", hidden: true, tabindex: "0" });
    this.moreBtn = h("button", { type: "button", class: "btn small", hidden: true, "data-testid": "console-find-more" }, "Find more");
    this.moreBtn.addEventListener("click", () => void this.fetchWhole(true));
    this.results.addEventListener("click", (e) => {
      const li = (e.target as HTMLElement).closest("li");
      const i = li ? Array.prototype.indexOf.call(this.results.children, li) : -1;
      if (i >= 0) this.goTo(i);
    });
    this.el = h(
      "div",
      { class: "console-find-wrap" },
      h("div", { class: "console-find", role: "search" }, this.input, this.prevBtn, this.nextBtn, this.countEl, regexLabel, caseLabel, onlyLabel),
      this.results,
      this.moreBtn,
    );
    this.showCount();
  }

  dispose(): void {
    window.clearTimeout(this.timer);
    this.wholeAbort?.abort();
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
    this.wholeAbort?.abort();
    this.whole = null;
    this.showResults();
    if (re !== null) void this.fetchWhole(false);
  }

  /**
   * Asks the server for the matches in the job's whole log: the first page,
   * or (more) the next one after those shown.
   */
  private async fetchWhole(more: boolean, attempt = 0): Promise<void> {
    const id = this.wholeLogJob();
    if (id === null || this.input.value === "") return;
    const prev = more ? this.whole : null;
    if (more && (!prev || prev.reply.next === null)) return;
    const ctl = new AbortController();
    this.wholeAbort?.abort();
    this.wholeAbort = ctl;
    const empty: LogSearchReply = { matches: [], cut: null, next: null };
    this.whole = { id, reply: prev?.reply ?? empty, error: null, loading: true };
    this.showCount();
    try {
      const reply = await searchJobLog(
        id,
        { text: this.input.value, regex: this.regex.checked, matchCase: this.matchCase.checked, limit: WHOLE_LOG_PAGE, from: prev?.reply.next ?? undefined },
        ctl.signal,
      );
      if (ctl.signal.aborted) return;
      this.whole = { id, reply: { ...reply, matches: [...(prev?.reply.matches ?? []), ...reply.matches] }, error: null, loading: false };
      if (!more) this.current = -1;
    } catch (e) {
      if (ctl.signal.aborted) return;
      // The server runs few searches at once, and one given up by this page
      // (the query changed while it ran) may still be finishing there.
      if (e instanceof ApiError && e.status === 503 && attempt < 5) {
        window.setTimeout(() => {
          if (this.wholeAbort === ctl) void this.fetchWhole(more, attempt + 1);
        }, 1000);
        return;
      }
      this.whole = { id, reply: prev?.reply ?? empty, error: errorText(e), loading: false };
    }
    this.showResults(more ? (prev?.reply.matches.length ?? 0) : 0);
    this.showCount();
  }

  /** Draws the whole log's matches, from `from` on (those before it are drawn already). */
  private showResults(from = 0): void {
    const w = this.whole;
    if (!w || w.reply.matches.length === 0) {
      this.results.replaceChildren();
      this.results.hidden = true;
      this.moreBtn.hidden = true;
      return;
    }
    if (from === 0) this.results.replaceChildren();
    for (const m of w.reply.matches.slice(from)) this.results.appendChild(resultItem(m.line, m.text));
    this.results.hidden = false;
    this.moreBtn.hidden = w.reply.next === null;
  }

  /** Makes the whole log's match i the current one, and shows it in the console when the console holds its line. */
  private goTo(i: number): void {
    const w = this.whole;
    const m = w?.reply.matches[i];
    if (!m) return;
    this.current = i;
    for (const li of this.results.querySelectorAll("li[aria-current]")) li.removeAttribute("aria-current");
    const li = this.results.children[i] as HTMLElement | undefined;
    li?.setAttribute("aria-current", "true");
    li?.scrollIntoView({ block: "nearest" });
    if (m.line >= this.store.first && m.line < this.store.end && this.search) {
      this.view.setHighlight({ re: this.search.re, current: m.line });
      this.reveal(m.line);
    }
    this.showCount();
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
    const w = this.whole;
    if (w && w.reply.matches.length > 0) {
      const n = w.reply.matches.length;
      this.goTo(this.current < 0 ? (step > 0 ? 0 : n - 1) : (this.current + step + n) % n);
      return;
    }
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
    const w = this.whole;
    if (w && this.search) {
      const n = w.reply.matches.length;
      this.prevBtn.disabled = n === 0;
      this.nextBtn.disabled = n === 0;
      const more = w.reply.next !== null ? (w.reply.cut === "matches" ? " so far" : ` so far (the search stopped: ${w.reply.cut === "time" ? "it took too long" : "the reply grew too large"})`) : "";
      const lines = `${n} ${n === 1 ? "line" : "lines"} in the whole log${more}`;
      if (w.error) this.countEl.textContent = `Search of the whole log failed: ${w.error}`;
      else if (w.loading) this.countEl.textContent = n > 0 ? `${lines}; searching on…` : "Searching the whole log…";
      else this.countEl.textContent = this.current >= 0 ? `${this.current + 1} of ${lines}` : n === 0 ? "No match in the whole log" : lines;
      return;
    }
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
