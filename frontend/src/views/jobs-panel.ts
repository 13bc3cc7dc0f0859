// The jobs the server keeps, in the Run view: running ones first with a Stop
// button, ended ones with their outcome, log and data sessions. Every running
// job gets a console, also after a reload or when another browser started it.
import { stopJob, type JobRecord } from "../api";
import type { Consoles } from "../console";
import { configLink } from "../config-versions";
import { clear, errorText, h } from "../dom";
import { jobLabel, type JobStore } from "../jobs";
import { openLogView } from "../log-view";
import { stoppedText } from "../outcome";
import { againOf, type Again } from "./run-again";

function timeOf(ms: number): string {
  return new Date(ms).toLocaleString();
}

function outcome(r: JobRecord): { cls: string; text: string } {
  if (r.state === "running") return { cls: "running", text: "running" };
  if (r.state === "interrupted") return { cls: "stopped", text: "interrupted" };
  if (r.stopped_by) return { cls: "stopped", text: `stopped by ${r.stopped_by}` };
  return r.ok ? { cls: "ok", text: "finished" } : { cls: "failed", text: "failed" };
}

/** Arguments past this many characters are cut short in a tab. */
const TAB_ARGS = 28;

/**
 * A console tab's name: what was run, in short, and the job's number. A run
 * is named by its arguments, since every run is of the same program.
 */
export function tabTitle(r: JobRecord | undefined, id: number, detail?: string): string {
  let what: string;
  if (r && r.kind === "deploy") what = jobLabel(r);
  else {
    const argv = r ? r.argv.slice(1) : (detail ?? "").split(" ").slice(1);
    const args = argv.join(" ");
    what = args === "" ? "vantrel" : args.length > TAB_ARGS ? `${args.slice(0, TAB_ARGS - 1)}…` : args;
  }
  return `${what} · job ${id}`;
}

function linesText(n: number): string {
  return `${n} ${n === 1 ? "line" : "lines"}`;
}

/** How the job ended, in words; a stopped job says so first. */
function endText(r: JobRecord): string {
  return r.stopped_by ? stoppedText(r.stopped_by, r.end) : r.end;
}

export function jobsPanel(store: JobStore, consoles: Consoles, again: (a: Again) => void) {
  const count = h("span", { class: "muted small jobs-count", role: "status", "data-testid": "jobs-count" });
  const streamState = h("span", { class: "muted small", "data-testid": "jobs-stream" });
  const list = h("ul", { class: "jobs", "aria-label": "Jobs" });
  const empty = h("p", { class: "muted" }, "No jobs yet. Runs and deploys are listed here, and stay listed after a reload.");
  const el = h(
    "section",
    { class: "panel jobs-panel", "aria-labelledby": "jobs-heading" },
    h("div", { class: "panel-head" }, h("h2", { id: "jobs-heading" }, "Jobs"), h("span", { class: "spacer" }), streamState),
    empty,
    list,
  );
  // Outcomes of Stop, kept across re-renders of the list.
  const notes = new Map<number, { cls: string; text: string }>();
  function open(id: number, detail?: string): void {
    if (consoles.show(id)) return;
    const r = store.get(id);
    const link = {
      id,
      times: () => store.get(id),
      stop: () => stopAndSay(id),
    };
    consoles.start(tabTitle(r?.argv.length ? r : undefined, id, detail), (signal) => Promise.resolve(store.follow(id, signal)), detail ?? r?.argv.join(" "), link);
  }

  /** Stops a job; the same words in its row and in its console. */
  async function stopAndSay(id: number): Promise<string> {
    notes.set(id, { cls: "info", text: "Stopping: SIGINT sent; SIGTERM follows after 5 s, SIGKILL after 5 s more…" });
    render();
    let note: { cls: string; text: string };
    let ended = false;
    try {
      const res = await stopJob(id);
      ended = res.ended;
      note = res.ended ? { cls: "ok", text: stoppedText(res.signal, res.end) } : { cls: "error", text: `Still running after ${res.signal}` };
    } catch (e) {
      note = { cls: "error", text: `Stop failed: ${errorText(e)}` };
    }
    // An ended job's row says how it ended; a note would say it twice.
    if (ended) notes.delete(id);
    else notes.set(id, note);
    render();
    return note.text;
  }

  /**
   * Opens a console for each running job that this page has not followed yet
   * (closing a console does not bring it back), unless a start of this page
   * is still waiting for its job's id.
   */
  function sync(): void {
    if (store.pendingStarts > 0) return;
    for (const r of store.list()) {
      if (r.state === "running" && !store.followed.has(r.id) && r.argv.length > 0) open(r.id);
    }
  }

  async function stop(r: JobRecord, btn: HTMLButtonElement): Promise<void> {
    btn.disabled = true;
    await stopAndSay(r.id);
  }

  function row(r: JobRecord): HTMLElement {
    const o = outcome(r);
    const actions = h("div", { class: "row wrap job-actions" });
    if (r.state === "running") {
      const stopBtn = h("button", { type: "button", class: "btn small danger-text", "data-testid": "job-stop" }, "Stop");
      stopBtn.addEventListener("click", () => void stop(r, stopBtn));
      if (notes.get(r.id)?.cls === "info") stopBtn.disabled = true;
      actions.appendChild(stopBtn);
    }
    const show = h("button", { type: "button", class: "btn small", "data-testid": "job-output" }, "Console");
    show.addEventListener("click", () => open(r.id));
    actions.appendChild(show);
    const a = againOf(r);
    if (a) {
      const againBtn = h("button", { type: "button", class: "btn small", "aria-haspopup": "dialog", "data-testid": "job-again" }, a.kind === "run" ? "Run again" : "Deploy again");
      againBtn.addEventListener("click", () => again(a));
      actions.appendChild(againBtn);
    }
    const logBtn = h("button", { type: "button", class: "btn small", "aria-haspopup": "dialog", "data-testid": "job-log" }, "Log");
    // The list may have been drawn anew meanwhile: back to this job's button as it is now.
    logBtn.addEventListener("click", () => openLogView(r).addEventListener("close", () => list.querySelector<HTMLElement>(`[data-job-id="${r.id}"] [data-testid=job-log]`)?.focus()));
    actions.appendChild(logBtn);
    const note = notes.get(r.id);
    return h(
      "li",
      { class: "job", "data-testid": "job", "data-job-id": r.id, "data-state": r.state },
      h(
        "div",
        { class: "row wrap job-head" },
        h("strong", {}, `#${r.id}`),
        h("span", { class: `badge job-${o.cls}`, "data-testid": "job-state" }, o.text),
        h("code", { class: "job-cmd" }, r.argv.join(" ")),
      ),
      h(
        "div",
        { class: "muted small" },
        `${r.kind} · started ${timeOf(r.started)}`,
        r.ended ? ` · ended ${timeOf(r.ended)}` : "",
        r.state === "interrupted" && r.last_output ? ` · last output ${timeOf(r.last_output)}` : "",
        " · ",
        h("span", { "data-testid": "job-lines" }, linesText(r.lines)),
        r.config_sha256 !== undefined ? " · " : "",
        configLink(r.config_sha256),
      ),
      r.state !== "running" ? h("div", { class: "small job-end", "data-testid": "job-end" }, endText(r)) : null,
      r.sessions.length > 0
        ? h(
            "div",
            { class: "small job-sessions" },
            "Data: ",
            ...r.sessions.flatMap((s, i) => [
              i > 0 ? ", " : "",
              // The session in the Data view, where it can be plotted.
              h("a", { href: `#/data/${encodeURIComponent(s)}`, "data-testid": "job-session" }, s),
            ]),
          )
        : null,
      actions,
      note ? h("div", { class: `note ${note.cls}`, role: "status", "data-testid": "job-note" }, note.text) : null,
    );
  }

  function render(): void {
    const all = store.list().filter((r) => r.argv.length > 0);
    clear(list);
    for (const r of all) list.appendChild(row(r));
    empty.hidden = all.length > 0;
    const n = store.runningCount();
    count.textContent = n === 0 ? "No jobs running" : `${n} ${n === 1 ? "job" : "jobs"} running`;
    streamState.textContent = store.live ? "Live" : "Reconnecting to the server…";
    streamState.dataset.live = String(store.live);
  }

  let queued = false;
  store.onChange(() => {
    // Events come in bursts; the list is drawn once for each.
    if (queued) return;
    queued = true;
    window.setTimeout(() => {
      queued = false;
      render();
      sync();
    }, 100);
  });
  // A running job's line count moves with every line. The list is not
  // redrawn for lines (that would rebuild its buttons under the pointer
  // many times a second); the counts alone are brought up to date.
  let shown = false;
  const counter = window.setInterval(() => {
    if (!el.isConnected) {
      // This view was left for good once it had been shown.
      if (shown) window.clearInterval(counter);
      return;
    }
    shown = true;
    for (const r of store.list()) {
      if (r.state !== "running") continue;
      const span = list.querySelector(`[data-job-id="${r.id}"] [data-testid="job-lines"]`);
      const text = linesText(r.lines);
      if (span && span.textContent !== text) span.textContent = text;
    }
  }, 1000);
  store.onEnd((r) => {
    if (document.hidden && typeof Notification !== "undefined" && Notification.permission === "granted") {
      new Notification(`Job ${r.id} (${jobLabel(r)}) ended`, { body: endText(r), tag: `job-${r.id}` });
    }
  });
  render();

  return { el, count, open, sync };
}
