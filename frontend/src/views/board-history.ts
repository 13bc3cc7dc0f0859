// Each board's last probes: a strip of cells in its row, one per probe and
// coloured by what it found, and a dialog that lists them. The server keeps
// the last 100 of each board; the strip shows the newest few and grows as
// probes end.
import type { Device } from "../api";
import { h } from "../dom";
import { num, str } from "../values";
import { formatSeconds, type BoardProbe } from "./boards-live";

/** Probes the server keeps per board, and those a row's strip shows. */
export const HISTORY_KEPT = 100;
export const STRIP_CELLS = 30;

export interface HistoryEntry {
  /** When the probe ended, RFC 3339 UTC. */
  time: string;
  status: string;
  tx_status: string;
  seconds: number | null;
  /** "monitor" or "check". */
  source: string;
  error: string;
}

function entryOf(data: unknown): HistoryEntry | null {
  if (typeof data !== "object" || data === null) return null;
  const d = data as Record<string, unknown>;
  if (typeof d.time !== "string" || typeof d.status !== "string") return null;
  return { time: d.time, status: d.status, tx_status: str(d.tx_status), seconds: num(d.seconds), source: str(d.source), error: str(d.error) };
}

export function entryOfProbe(p: BoardProbe, source = "monitor"): HistoryEntry {
  return { time: p.time, status: p.status, tx_status: p.tx_status, seconds: p.seconds, source, error: p.error };
}

/** The server's reply as board key (boardKey) to its entries, oldest first. */
export function historiesOf(data: unknown, key: (host: unknown, user: unknown) => string): Map<string, HistoryEntry[]> {
  const out = new Map<string, HistoryEntry[]>();
  const boards = typeof data === "object" && data !== null ? (data as Record<string, unknown>).boards : null;
  if (!Array.isArray(boards)) return out;
  for (const b of boards) {
    if (typeof b !== "object" || b === null) continue;
    const r = b as Record<string, unknown>;
    const entries = Array.isArray(r.entries) ? r.entries.map(entryOf).filter((e): e is HistoryEntry => e !== null) : [];
    out.set(key(r.host, r.user), entries);
  }
  return out;
}

/** What the page knows of each board's probes: what the server sent, and what ended since. */
export class Histories {
  private byKey = new Map<string, HistoryEntry[]>();
  /** Bumped whenever a board's entries change, so a row repaints only then. */
  private versions = new Map<string, number>();

  constructor(private readonly keep = STRIP_CELLS) {}

  /** Takes the server's history; probes that ended after it was read stay. */
  load(fetched: Map<string, HistoryEntry[]>): void {
    for (const [key, entries] of fetched) {
      const known = this.byKey.get(key) ?? [];
      const last = entries.at(-1)?.time ?? "";
      const newer = known.filter((e) => e.time > last);
      this.byKey.set(key, [...entries, ...newer].slice(-this.keep));
      this.bump(key);
    }
  }

  add(key: string, e: HistoryEntry): void {
    const list = this.byKey.get(key) ?? [];
    // The same probe can come twice: in the fetched history and as its event.
    if (list.some((x) => x.time === e.time && x.source === e.source)) return;
    list.push(e);
    if (list.length > this.keep) list.splice(0, list.length - this.keep);
    this.byKey.set(key, list);
    this.bump(key);
  }

  get(key: string): readonly HistoryEntry[] {
    return this.byKey.get(key) ?? [];
  }

  version(key: string): number {
    return this.versions.get(key) ?? 0;
  }

  private bump(key: string): void {
    this.versions.set(key, this.version(key) + 1);
  }
}

const KNOWN = ["active", "standby", "offline"];

export function localTime(iso: string): string {
  const t = Date.parse(iso);
  return Number.isNaN(t) ? iso : new Date(t).toLocaleTimeString();
}

function localDateTime(iso: string): string {
  const t = Date.parse(iso);
  return Number.isNaN(t) ? iso : new Date(t).toLocaleString();
}

/** One line for each probe, as a tooltip or a screen reader reads it. */
function describe(e: HistoryEntry): string {
  const took = e.seconds === null ? "" : `, took ${formatSeconds(e.seconds)}`;
  const how = e.source === "check" ? " (Check)" : "";
  const err = e.error ? `: ${e.error.split("\n")[0]}` : "";
  return `${localTime(e.time)} ${e.status}, transmitter ${e.tx_status || "unknown"}${took}${how}${err}`;
}

/** What a strip says in words: how many probes found what, and the newest. */
export function stripSummary(title: string, entries: readonly HistoryEntry[]): string {
  if (entries.length === 0) return `Probe history of ${title}: no probes yet`;
  const n: Record<string, number> = {};
  for (const e of entries) n[e.status] = (n[e.status] ?? 0) + 1;
  const parts = Object.entries(n).map(([s, c]) => `${c} ${s}`);
  const newest = entries[entries.length - 1]!;
  return `Probe history of ${title}: last ${entries.length} ${entries.length === 1 ? "probe" : "probes"}, ${parts.join(", ")}; newest ${describe(newest)}`;
}

/** Fills a strip's button with one cell per probe, oldest on the left. */
export function paintStrip(button: HTMLButtonElement, title: string, entries: readonly HistoryEntry[]): void {
  const cells = entries.slice(-STRIP_CELLS).map((e) =>
    h("span", { class: `hist-cell ${KNOWN.includes(e.status) ? e.status : "none"}${e.tx_status === "transmitting" ? " tx" : ""}` }),
  );
  button.replaceChildren(...cells);
  button.classList.toggle("empty", cells.length === 0);
  const label = stripSummary(title, entries.slice(-STRIP_CELLS));
  button.setAttribute("aria-label", label);
  button.title = entries.length === 0 ? "No probes yet. Click for the board's history." : `${label}. Click for the list.`;
}

/** The dialog that lists a board's probes, newest first. */
export function historyDialog(d: Device, title: string, load: () => Promise<HistoryEntry[]>): HTMLDialogElement {
  const body = h("tbody");
  const note = h("p", { class: "muted small", role: "status", "data-testid": "history-note" }, "Loading…");
  const close = h("button", { type: "button", class: "btn" }, "Close");
  const heading = `Probe history of ${title}`;
  const dlg = h(
    "dialog",
    { class: "modal wide board-history", "aria-label": heading, "data-testid": "history-dialog" },
    h("h2", {}, heading),
    h("p", { class: "muted small mono" }, `${String(d.user ?? "")}@${String(d.host ?? "")}`),
    note,
    h(
      "div",
      { class: "table-wrap history-wrap" },
      h(
        "table",
        { class: "history", "data-testid": "history-table" },
        h(
          "thead",
          {},
          h("tr", {}, ...["Ended", "Status", "Transmitter", "Took", "By", "Error"].map((c) => h("th", { scope: "col" }, c))),
        ),
        body,
      ),
    ),
    h("div", { class: "dialog-actions" }, close),
  );
  close.addEventListener("click", () => dlg.close());
  dlg.addEventListener("close", () => dlg.remove());
  void load().then(
    (entries) => {
      note.textContent =
        entries.length === 0
          ? "No probes of this board since the server started."
          : `The last ${entries.length} ${entries.length === 1 ? "probe" : "probes"} since the server started, newest first (the server keeps ${HISTORY_KEPT}).`;
      body.replaceChildren(
        ...[...entries].reverse().map((e) =>
          h(
            "tr",
            { "data-testid": "history-entry" },
            h("td", { class: "nowrap" }, localDateTime(e.time)),
            h("td", {}, h("span", { class: `badge status ${KNOWN.includes(e.status) ? e.status : "none"}` }, e.status)),
            h("td", {}, e.tx_status),
            h("td", { class: "nowrap" }, e.seconds === null ? "" : formatSeconds(e.seconds)),
            h("td", {}, e.source === "check" ? "Check" : "Monitor"),
            h("td", { class: "history-error" }, e.error),
          ),
        ),
      );
    },
    (err: unknown) => {
      note.textContent = `Could not load the history: ${err instanceof Error ? err.message : String(err)}`;
    },
  );
  return dlg;
}
