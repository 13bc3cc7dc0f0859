import { ApiError } from "./api";
import { parseAnsi, stripAnsi, styleToCss, visibleText, type Style } from "./ansi";
import { confirmDialog, h, uid } from "./dom";
import { outcomeOf, readEvents, type Outcome } from "./sse";

const MAX_DOM_LINES = 5000;

type State = "running" | "success" | "error" | "start-failure" | "refused" | "lost";

export type Starter = (signal: AbortSignal) => Promise<ReadableStream<Uint8Array>>;

class ConsoleTab {
  readonly id = uid("console");
  readonly tab: HTMLButtonElement;
  readonly panel: HTMLElement;
  private readonly output: HTMLElement;
  private readonly statusEl: HTMLElement;
  private readonly countEl: HTMLElement;
  private readonly elapsedEl: HTMLElement;
  private readonly jumpBtn: HTMLButtonElement;
  private readonly trimmedEl: HTMLElement;
  private readonly lines: string[] = [];
  private pending: string[] = [];
  private flushTimer: number | undefined;
  private ansiState: Style = {};
  private follow = true;
  private domLines = 0;
  private trimmed = 0;
  private outputLines = 0;
  private readonly startedAt = Date.now();
  private endedAt: number | undefined;
  private ticker: number | undefined;
  state: State = "running";
  private readonly abort = new AbortController();

  constructor(
    readonly title: string,
    private readonly owner: Consoles,
  ) {
    this.statusEl = h("span", { class: "console-status", "data-testid": "console-status", "data-state": "running", role: "status" }, "Running…");
    this.countEl = h("span", { class: "console-meta", "data-testid": "console-lines", title: "Output lines" }, "0 lines");
    this.elapsedEl = h("span", { class: "console-meta", "data-testid": "console-elapsed", title: "Elapsed time" }, "0:00");
    this.jumpBtn = h("button", { type: "button", class: "btn small jump", hidden: true }, "↓ Follow output");
    this.jumpBtn.addEventListener("click", () => {
      this.follow = true;
      this.jumpBtn.hidden = true;
      this.scrollToEnd();
    });
    this.trimmedEl = h("div", { class: "console-trimmed", hidden: true });
    this.output = h("div", {
      class: "console-output",
      tabindex: "0",
      role: "log",
      "aria-live": "off",
      "aria-label": `Output of ${title}`,
      "data-testid": "console-output",
    });
    this.output.addEventListener("scroll", () => {
      const atEnd = this.output.scrollTop + this.output.clientHeight >= this.output.scrollHeight - 8;
      this.follow = atEnd;
      this.jumpBtn.hidden = atEnd;
    });
    const copyBtn = h("button", { type: "button", class: "btn small" }, "Copy");
    copyBtn.addEventListener("click", () => void this.copy(copyBtn));
    const dlBtn = h("button", { type: "button", class: "btn small" }, "Download");
    dlBtn.addEventListener("click", () => this.download());

    const closeBtn = h("span", { class: "tab-close", "aria-hidden": "true", title: "Close" }, "×");
    this.tab = h(
      "button",
      {
        type: "button",
        role: "tab",
        id: `${this.id}-tab`,
        class: "console-tab",
        "aria-controls": `${this.id}-panel`,
        "aria-selected": "false",
        tabindex: "-1",
        "data-state": "running",
      },
      h("span", { class: "dot", "aria-hidden": "true" }),
      h("span", { class: "tab-title" }, title),
      closeBtn,
    );
    this.tab.addEventListener("click", (e) => {
      if (e.target === closeBtn) void this.owner.close(this);
      else this.owner.select(this);
    });
    this.tab.addEventListener("keydown", (e) => {
      if (e.key === "Delete") void this.owner.close(this);
    });

    this.panel = h(
      "section",
      { role: "tabpanel", id: `${this.id}-panel`, class: "console-panel", "aria-labelledby": `${this.id}-tab`, hidden: true },
      h(
        "div",
        { class: "console-toolbar" },
        this.statusEl,
        h("span", { class: "spacer" }),
        this.countEl,
        h("span", { class: "console-meta", "aria-hidden": "true" }, "·"),
        h("span", { class: "console-meta" }, this.elapsedEl, " elapsed"),
        copyBtn,
        dlBtn,
      ),
      h("div", { class: "console-frame" }, this.trimmedEl, this.output, this.jumpBtn),
    );
    this.ticker = window.setInterval(() => this.showElapsed(), 1000);
  }

  async run(start: Starter): Promise<void> {
    const events: string[] = [];
    try {
      const body = await start(this.abort.signal);
      await readEvents(body, (ev) => {
        events.push(ev);
        this.add(ev, events.length === 1 && ev.startsWith("> ") ? "echo" : "");
      });
      this.flush();
      const outcome = outcomeOf(events.length > 1 ? events[events.length - 1] : undefined);
      if (outcome.kind !== "lost") this.markLastLineFinal(outcome);
      this.finish(outcome);
    } catch (e) {
      this.flush();
      if (this.abort.signal.aborted) {
        this.finish({ kind: "lost" }, "Detached: the program goes on running on the server");
      } else if (e instanceof ApiError && e.status >= 400) {
        this.setState("refused", `Refused by the server: ${e.message}`);
        this.add(`Refused by the server: ${e.message}`, "final err");
        this.flush();
        this.end();
      } else {
        this.finish({ kind: "lost" }, `Connection lost: ${e instanceof Error ? e.message : String(e)}`);
      }
    }
  }

  private finish(outcome: Outcome, lostText = "Connection lost before the process finished"): void {
    switch (outcome.kind) {
      case "success":
        this.setState("success", "Finished successfully");
        break;
      case "error":
        this.setState("error", `Finished with error: ${outcome.detail}`);
        break;
      case "start-failure":
        this.setState("start-failure", `Failed to start: ${outcome.detail}`);
        break;
      case "lost":
        this.setState("lost", lostText);
        break;
    }
    this.end();
  }

  private end(): void {
    this.endedAt = Date.now();
    this.showElapsed();
    if (this.ticker !== undefined) window.clearInterval(this.ticker);
    this.owner.changed();
  }

  private setState(state: State, text: string): void {
    this.state = state;
    this.statusEl.dataset.state = state;
    this.tab.dataset.state = state;
    this.statusEl.textContent = text;
  }

  /** A hidden panel cannot scroll; catch up with the end when it is shown again. */
  shown(): void {
    if (this.follow) this.scrollToEnd();
  }

  get live(): boolean {
    return this.state === "running";
  }

  detach(): void {
    this.abort.abort();
  }

  dispose(): void {
    if (this.ticker !== undefined) window.clearInterval(this.ticker);
    if (this.flushTimer !== undefined) window.clearTimeout(this.flushTimer);
  }

  private add(line: string, cls = ""): void {
    this.lines.push(line);
    if (cls === "") this.outputLines++;
    this.pending.push(cls + "\u0000" + line);
    // Output can come in bursts of thousands of lines; the DOM is updated in batches.
    if (this.flushTimer === undefined) this.flushTimer = window.setTimeout(() => this.flush(), 40);
  }

  private flush(): void {
    if (this.flushTimer !== undefined) window.clearTimeout(this.flushTimer);
    this.flushTimer = undefined;
    if (this.pending.length === 0) return;
    const frag = document.createDocumentFragment();
    for (const item of this.pending) {
      const sep = item.indexOf("\u0000");
      frag.appendChild(this.renderLine(item.slice(sep + 1), item.slice(0, sep)));
    }
    this.domLines += this.pending.length;
    this.pending = [];
    this.output.appendChild(frag);
    while (this.domLines > MAX_DOM_LINES && this.output.firstChild) {
      this.output.removeChild(this.output.firstChild);
      this.domLines--;
      this.trimmed++;
    }
    if (this.trimmed > 0) {
      this.trimmedEl.hidden = false;
      this.trimmedEl.textContent = `${this.trimmed} earlier lines are not shown here; Copy and Download keep them all.`;
    }
    this.countEl.textContent = `${this.outputLines} ${this.outputLines === 1 ? "line" : "lines"}`;
    if (this.follow) this.scrollToEnd();
  }

  private renderLine(line: string, cls: string): HTMLElement {
    const el = h("div", { class: cls ? `line ${cls}` : "line" });
    const { segments, end } = parseAnsi(visibleText(line), this.ansiState);
    this.ansiState = end;
    if (segments.length === 0) el.textContent = "\u200b";
    for (const seg of segments) {
      const css = styleToCss(seg.style);
      el.appendChild(css ? h("span", { style: css }, seg.text) : document.createTextNode(seg.text));
    }
    return el;
  }

  private markLastLineFinal(outcome: Outcome): void {
    this.outputLines--;
    this.countEl.textContent = `${this.outputLines} ${this.outputLines === 1 ? "line" : "lines"}`;
    const last = this.output.lastElementChild;
    if (last) last.className = `line final ${outcome.kind === "success" ? "ok" : "err"}`;
  }

  private scrollToEnd(): void {
    this.output.scrollTop = this.output.scrollHeight;
  }

  private showElapsed(): void {
    const ms = (this.endedAt ?? Date.now()) - this.startedAt;
    const s = Math.floor(ms / 1000);
    const hours = Math.floor(s / 3600);
    const mm = Math.floor((s % 3600) / 60);
    const ss = String(s % 60).padStart(2, "0");
    this.elapsedEl.textContent = hours > 0 ? `${hours}:${String(mm).padStart(2, "0")}:${ss}` : `${mm}:${ss}`;
  }

  plainText(): string {
    return this.lines.map((l) => stripAnsi(l)).join("\n") + "\n";
  }

  private async copy(btn: HTMLButtonElement): Promise<void> {
    const text = this.plainText();
    let ok = false;
    try {
      await navigator.clipboard.writeText(text);
      ok = true;
    } catch {
      // The clipboard API needs a secure context; plain http on a lab
      // network is not one, so fall back to the old selection copy.
      const ta = h("textarea", { class: "offscreen", readonly: true }, text);
      document.body.appendChild(ta);
      ta.select();
      ok = document.execCommand("copy");
      ta.remove();
    }
    btn.textContent = ok ? "Copied" : "Copy failed";
    window.setTimeout(() => (btn.textContent = "Copy"), 1500);
  }

  private download(): void {
    const stamp = new Date(this.startedAt).toISOString().replace(/[:.]/g, "-").slice(0, 19);
    const name = `${this.title.replace(/[^A-Za-z0-9._-]+/g, "_")}_${stamp}.log`;
    const url = URL.createObjectURL(new Blob([this.plainText()], { type: "text/plain" }));
    const a = h("a", { href: url, download: name, class: "offscreen" });
    document.body.appendChild(a);
    a.click();
    a.remove();
    window.setTimeout(() => URL.revokeObjectURL(url), 10_000);
  }
}

/** The set of console tabs shared by runs and deploys. */
export class Consoles {
  readonly el: HTMLElement;
  private readonly tabList: HTMLElement;
  private readonly panels: HTMLElement;
  private readonly empty: HTMLElement;
  private readonly tabs: ConsoleTab[] = [];
  private readonly listeners: Array<() => void> = [];
  private counter = 0;

  constructor() {
    this.tabList = h("div", { role: "tablist", class: "console-tabs", "aria-label": "Consoles" });
    this.tabList.addEventListener("keydown", (e) => this.onKey(e));
    this.panels = h("div", { class: "console-panels" });
    this.empty = h("p", { class: "muted console-empty" }, "No runs yet. Output of runs and deploys appears here, one tab each.");
    this.closeFinished = h("button", { type: "button", class: "btn small", hidden: true }, "Close finished");
    this.closeFinished.addEventListener("click", () => {
      for (const t of this.tabs.filter((x) => !x.live)) void this.close(t);
    });
    this.el = h("div", { class: "consoles" }, this.tabList, this.panels, this.empty);
  }

  /** A control for the panel's heading: closes every console that has ended. */
  readonly closeFinished: HTMLButtonElement;

  onChange(fn: () => void): void {
    this.listeners.push(fn);
  }

  changed(): void {
    this.closeFinished.hidden = this.tabs.filter((t) => !t.live).length < 2;
    for (const fn of this.listeners) fn();
  }

  liveCount(): number {
    return this.tabs.filter((t) => t.live).length;
  }

  /** Consoles read their jobs from the page's one job stream, so any number may be live. */
  canStart(): boolean {
    return true;
  }

  start(label: string, starter: Starter, detail?: string): boolean {
    if (!this.canStart()) return false;
    this.counter++;
    const tab = new ConsoleTab(`${label} #${this.counter}`, this);
    if (detail) tab.tab.title = detail;
    this.tabs.push(tab);
    this.tabList.appendChild(tab.tab);
    this.panels.appendChild(tab.panel);
    this.empty.hidden = true;
    this.select(tab);
    this.changed();
    void tab.run(starter);
    return true;
  }

  select(tab: ConsoleTab): void {
    for (const t of this.tabs) {
      const on = t === tab;
      t.tab.setAttribute("aria-selected", String(on));
      t.tab.tabIndex = on ? 0 : -1;
      t.panel.hidden = !on;
      if (on) t.shown();
    }
  }

  async close(tab: ConsoleTab): Promise<void> {
    if (tab.live) {
      const ok = await confirmDialog({
        title: "Close a running console?",
        body: "The program keeps running on the server; only this view of its output goes away.",
        confirmLabel: "Close console",
      });
      if (!ok) return;
      tab.detach();
    }
    const i = this.tabs.indexOf(tab);
    if (i < 0) return;
    this.tabs.splice(i, 1);
    tab.dispose();
    tab.tab.remove();
    tab.panel.remove();
    const next = this.tabs[Math.min(i, this.tabs.length - 1)];
    if (next) {
      this.select(next);
      next.tab.focus();
    }
    this.empty.hidden = this.tabs.length > 0;
    this.changed();
  }

  private onKey(e: KeyboardEvent): void {
    const i = this.tabs.findIndex((t) => t.tab === document.activeElement);
    if (i < 0) return;
    let j = i;
    if (e.key === "ArrowRight") j = (i + 1) % this.tabs.length;
    else if (e.key === "ArrowLeft") j = (i - 1 + this.tabs.length) % this.tabs.length;
    else if (e.key === "Home") j = 0;
    else if (e.key === "End") j = this.tabs.length - 1;
    else return;
    e.preventDefault();
    const t = this.tabs[j];
    if (t) {
      this.select(t);
      t.tab.focus();
    }
  }
}
