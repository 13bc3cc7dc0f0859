import { ApiError, type JobRecord } from "./api";
import { COPY_LIMIT_CHARS, copyText, downloadText } from "./clipboard";
import { ConsoleStore } from "./console-store";
import { ConsoleView } from "./console-view";
import { ConsoleSearch } from "./console-search";
import { clear, confirmDialog, formatBytes, h, uid } from "./dom";
import { type FailureCode, problemView } from "./explain";
import { checkServer } from "./reach";
import { outcomeOf, stoppedText, type Outcome } from "./outcome";


type State = "running" | "success" | "error" | "start-failure" | "refused" | "lost";

/** Starts a job and gives its lines, a batch at a time: the echo first, the final line last. */
export type Starter = ((signal: AbortSignal) => Promise<ReadableStream<string[]>>) & {
  /** The record of the job it started, once known. */
  record?: () => JobRecord | undefined;
};

/** What a console knows of the server's job behind it. */
export interface JobLink {
  id: number;
  /** The job's record as the page last heard it: its start and end times, why it failed, and who stopped it. */
  times(): Pick<JobRecord, "started" | "ended" | "end_code" | "end_detail" | "stopped_by" | "end"> | undefined;
  /** Stops the job; resolves to the outcome in words. */
  stop(): Promise<string>;
}

class ConsoleTab {
  readonly id = uid("console");
  readonly tab: HTMLButtonElement;
  /** The tab and its close button, side by side in the tab list. */
  readonly wrap: HTMLElement;
  readonly closeBtn: HTMLButtonElement;
  readonly panel: HTMLElement;
  private readonly problemEl: HTMLElement;
  private readonly output: HTMLElement;
  private readonly statusEl: HTMLElement;
  private readonly countEl: HTMLElement;
  private readonly elapsedEl: HTMLElement;
  private readonly jumpBtn: HTMLButtonElement;
  private readonly trimmedEl: HTMLElement;
  private readonly lines = new ConsoleStore();
  private readonly view: ConsoleView;
  private readonly search: ConsoleSearch;
  private follow = true;
  private readonly openedAt = Date.now();
  private endedAt: number | undefined;
  private readonly stopBtn: HTMLButtonElement;
  private ticker: number | undefined;
  state: State = "running";
  private readonly abort = new AbortController();
  /** What started the job, for its record once it has ended. */
  private started: Starter | undefined;

  constructor(
    readonly title: string,
    private readonly owner: Consoles,
    readonly job?: JobLink,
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
    this.problemEl = h("div", { class: "console-problem", hidden: true, "data-testid": "console-problem" });
    this.output = h("div", {
      class: "console-output",
      tabindex: "0",
      role: "log",
      "aria-live": "off",
      "aria-label": `Output of ${title}`,
      "data-testid": "console-output",
    });
    this.view = new ConsoleView(this.lines, this.output, () => this.drawn(), () => this.follow);
    this.search = new ConsoleSearch(
      this.lines,
      this.view,
      (line) => {
        this.follow = false;
        this.jumpBtn.hidden = false;
        this.view.reveal(line);
      },
      // An ended job whose output this console does not hold whole (lines
      // let go to save memory, or missing from the start) is searched in
      // its log on the server.
      () => {
        const t = this.job?.times();
        return this.job && t && t.ended !== null && (this.lines.dropped > 0 || this.missingLines > 0) ? this.job.id : null;
      },
    );
    this.lines.onDrop = () => {
      this.search.dropped();
      this.view.reset();
    };
    // Following stops only when the operator moves up. Lines that wrap anew
    // (a narrower window, a phone turned) also leave the view short of the
    // end, and that must not stop it.
    let lastTop = 0;
    this.output.addEventListener("scroll", () => {
      const top = this.output.scrollTop;
      if (this.view.atEnd()) this.follow = true;
      else if (top < lastTop - 4) this.follow = false;
      lastTop = top;
      this.jumpBtn.hidden = this.follow;
    });
    const copyBtn = h("button", { type: "button", class: "btn small" }, "Copy");
    copyBtn.addEventListener("click", () => void this.copy(copyBtn));
    const dlBtn = h("button", { type: "button", class: "btn small" }, "Download");
    dlBtn.addEventListener("click", () => this.download());
    this.stopBtn = h("button", { type: "button", class: "btn small danger-text", "data-testid": "console-stop", hidden: !job }, "Stop");
    this.stopBtn.addEventListener("click", () => void this.stop());

    // A button of its own beside the tab (a button inside a button reaches
    // neither keyboard nor screen reader); it takes the focus after its tab.
    this.closeBtn = h("button", { type: "button", class: "tab-close", "aria-label": `Close ${title}`, title: "Close", tabindex: "-1" }, "×");
    this.closeBtn.addEventListener("click", () => void this.owner.close(this));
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
    );
    this.wrap = h("span", { class: "console-tab-wrap", role: "presentation" }, this.tab, this.closeBtn);
    this.tab.addEventListener("click", () => this.owner.select(this));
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
        this.stopBtn,
        copyBtn,
        dlBtn,
      ),
      this.search.el,
      this.problemEl,
      h("div", { class: "console-frame" }, this.trimmedEl, this.output, this.jumpBtn),
    );
    this.ticker = window.setInterval(() => this.showElapsed(), 1000);
    // Right from the first frame: a console opened on a running job shows
    // how long the job has run, not a second of 0:00.
    this.showElapsed();
  }

  async run(start: Starter): Promise<void> {
    this.started = start;
    let count = 0;
    let last: string | undefined;
    try {
      const reader = (await start(this.abort.signal)).getReader();
      for (;;) {
        const { value, done } = await reader.read();
        if (done) break;
        for (const line of value) {
          count++;
          last = line;
          this.add(line, count === 1 && line.startsWith("> ") ? "echo" : "");
        }
      }
      const outcome = outcomeOf(count > 1 ? last : undefined);
      if (outcome.kind !== "lost") this.markLastLineFinal(outcome);
      // The outcome is shown once the output that led to it is on screen.
      await this.view.drawn();
      this.finish(outcome);
    } catch (e) {
      if (this.abort.signal.aborted) {
        this.finish({ kind: "lost" }, "Detached: the program goes on running on the server");
      } else if (e instanceof ApiError && e.status >= 400) {
        this.add(`Refused by the server: ${e.message}`, "final err");
        await this.view.drawn();
        this.setState("refused", `Refused by the server: ${e.message}`);
        this.end();
      } else if (e instanceof ApiError && e.status === 0) {
        // The request got no answer: nothing was started. The page's notice
        // on the server says the rest.
        this.add("Not started: the server cannot be reached. Start it again once the server answers.", "final err");
        await this.view.drawn();
        this.setState("lost", "Not started: the server cannot be reached");
        this.end();
      } else {
        // The stream broke off. Whether the server went away or only this
        // connection, the program itself may well still be running.
        void checkServer();
        await this.view.drawn();
        this.finish({ kind: "lost" }, "Connection lost: the output stopped coming; the program may still be running on the server");
        this.showProblem("lost", e instanceof Error ? e.message : String(e), "The connection to the server broke off. ");
      }
    }
  }

  private finish(outcome: Outcome, lostText = "Connection lost before the process finished"): void {
    // A job that Stop ended says so, in the words its row uses.
    const t = this.job?.times();
    const stopped = t?.stopped_by ? stoppedText(t.stopped_by, t.end ?? "") : null;
    switch (outcome.kind) {
      case "success":
        this.setState("success", stopped ?? "Finished successfully");
        break;
      case "error":
        this.setState("error", stopped ?? `Finished with error: ${outcome.detail}`);
        if (!stopped) this.showProblem("error", outcome.detail, "", this.failure());
        break;
      case "start-failure":
        this.setState("start-failure", "Failed to start");
        this.showProblem("start-failure", outcome.detail, "", this.failure());
        break;
      case "lost":
        this.setState("lost", lostText);
        break;
    }
    this.end();
  }

  /** Why the job failed, as the server named it. */
  private failure(): FailureCode | undefined {
    const t = this.job?.times() ?? this.started?.record?.();
    return t?.end_code ? { code: t.end_code, detail: t.end_detail ?? "" } : undefined;
  }

  private showProblem(kind: string, raw: string, lead = "", failure?: FailureCode): void {
    clear(this.problemEl);
    this.problemEl.dataset.kind = kind;
    this.problemEl.appendChild(problemView(raw, lead, failure));
    this.problemEl.hidden = false;
  }

  private async stop(): Promise<void> {
    if (!this.job) return;
    this.stopBtn.disabled = true;
    this.stopBtn.textContent = "Stopping…";
    const said = await this.job.stop();
    this.stopBtn.textContent = "Stop";
    this.stopBtn.disabled = false;
    if (this.live) this.statusEl.textContent = said;
  }

  private end(): void {
    this.endedAt = Date.now();
    this.stopBtn.hidden = true;
    this.showElapsed();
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
    this.view.schedule();
  }

  get live(): boolean {
    return this.state === "running";
  }

  detach(): void {
    this.abort.abort();
  }

  dispose(): void {
    if (this.ticker !== undefined) window.clearInterval(this.ticker);
    this.view.dispose();
    this.search.dispose();
  }

  /** Output lines that the console never got (its notes say how many). */
  private missingLines = 0;

  private add(line: string, cls = ""): void {
    const missing = /^\[(\d+) lines missing here: /.exec(line);
    if (missing) this.missingLines += Number(missing[1]);
    this.lines.push(line, cls);
    this.view.schedule();
  }

  /** After a frame was drawn: the count, the note on lines let go, the scroll position. */
  private drawn(): void {
    if (this.lines.dropped > 0) {
      this.trimmedEl.hidden = false;
      this.trimmedEl.textContent = `The first ${this.lines.dropped} lines were let go to save memory; the console, Copy and Download keep the last ${this.lines.length}.`;
    }
    this.showCount();
    this.search.drawn();
  }

  private showCount(): void {
    const n = this.lines.outputLines;
    this.countEl.textContent = `${n} ${n === 1 ? "line" : "lines"}`;
  }

  private markLastLineFinal(outcome: Outcome): void {
    this.lines.markLast(`final ${outcome.kind === "success" ? "ok" : "err"}`);
    this.view.schedule();
  }

  private scrollToEnd(): void {
    this.view.scrollToEnd();
  }

  /**
   * From the job's own start and end, as the server tells them: the time
   * this page opened the console or caught up with the output says nothing
   * of how long the program ran.
   */
  private showElapsed(): void {
    const t = this.job?.times();
    const from = t?.started ?? this.openedAt;
    const to = t ? (t.ended ?? Date.now()) : (this.endedAt ?? Date.now());
    this.elapsedEl.textContent = formatElapsed(Math.max(0, to - from));
    // The clock stops once the end is known: the server's, or this console's when it has no job.
    const done = t ? t.ended !== null : this.endedAt !== undefined;
    if (done && this.ticker !== undefined) {
      window.clearInterval(this.ticker);
      this.ticker = undefined;
    }
  }

  plainText(): string {
    return this.lines.plainText();
  }

  private fileName(): string {
    const stamp = new Date(this.job?.times()?.started ?? this.openedAt).toISOString().replace(/[:.]/g, "-").slice(0, 19);
    return `${this.title.replace(/[^A-Za-z0-9._-]+/g, "_")}_${stamp}.log`;
  }

  private async copy(btn: HTMLButtonElement): Promise<void> {
    if (this.lines.size > COPY_LIMIT_CHARS) {
      const ok = await confirmDialog({
        title: "Download instead of copying?",
        body: `The output is about ${formatBytes(this.lines.size)}: more than the clipboard and most editors take in comfortably. Download it as a file instead.`,
        confirmLabel: "Download",
      });
      if (ok) this.download();
      return;
    }
    const result = await copyText(this.plainText());
    btn.textContent = result === "copied" ? "Copied" : "Copy failed: use Download";
    window.setTimeout(() => (btn.textContent = "Copy"), result === "copied" ? 1500 : 4000);
  }

  private download(): void {
    downloadText(this.plainText(), this.fileName());
  }
}

/** The set of console tabs shared by runs and deploys. */
export class Consoles {
  readonly el: HTMLElement;
  private readonly tabList: HTMLElement;
  private readonly tabOwner: HTMLElement;
  private readonly panels: HTMLElement;
  private readonly empty: HTMLElement;
  private readonly tabs: ConsoleTab[] = [];
  private readonly listeners: Array<() => void> = [];
  private counter = 0;

  constructor() {
    // Each tab has its close button beside it, and a tab list may hold tabs
    // only: the list owns the tabs by reference, while the bar holds both.
    this.tabOwner = h("div", { role: "tablist", class: "console-tab-owner", "aria-label": "Consoles" });
    this.tabList = h("div", { class: "console-tabs" }, this.tabOwner);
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
    this.tabOwner.setAttribute("aria-owns", this.tabs.map((t) => t.tab.id).join(" "));
    this.closeFinished.hidden = this.tabs.filter((t) => !t.live).length < 2;
    for (const fn of this.listeners) fn();
  }

  liveCount(): number {
    return this.tabs.filter((t) => t.live).length;
  }

  /** Consoles read their jobs from the page's one event stream, so any number may be live. */
  canStart(): boolean {
    return true;
  }

  start(label: string, starter: Starter, detail?: string, job?: JobLink): boolean {
    if (!this.canStart()) return false;
    this.counter++;
    const tab = new ConsoleTab(job ? label : `${label} #${this.counter}`, this, job);
    if (detail) tab.tab.title = detail;
    // Tabs keep the order of their jobs, however they were opened.
    const after = job ? this.tabs.findIndex((t) => t.job !== undefined && t.job.id > job.id) : -1;
    if (after < 0) {
      this.tabs.push(tab);
      this.tabList.appendChild(tab.wrap);
    } else {
      this.tabs.splice(after, 0, tab);
      this.tabList.insertBefore(tab.wrap, this.tabs[after + 1]!.wrap);
    }
    this.panels.appendChild(tab.panel);
    this.empty.hidden = true;
    this.select(tab);
    this.changed();
    void tab.run(starter);
    return true;
  }

  /** Brings the console of a job into view; false when there is none. */
  show(jobId: number): boolean {
    const tab = this.tabs.find((t) => t.job?.id === jobId);
    if (!tab) return false;
    this.select(tab);
    this.el.scrollIntoView({ block: "nearest" });
    tab.tab.focus();
    return true;
  }

  select(tab: ConsoleTab): void {
    for (const t of this.tabs) {
      const on = t === tab;
      t.tab.setAttribute("aria-selected", String(on));
      t.tab.tabIndex = on ? 0 : -1;
      t.closeBtn.tabIndex = on ? 0 : -1;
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
    tab.wrap.remove();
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

export function formatElapsed(ms: number): string {
  const s = Math.floor(ms / 1000);
  const hours = Math.floor(s / 3600);
  const mm = Math.floor((s % 3600) / 60);
  const ss = String(s % 60).padStart(2, "0");
  return hours > 0 ? `${hours}:${String(mm).padStart(2, "0")}:${ss}` : `${mm}:${ss}`;
}
