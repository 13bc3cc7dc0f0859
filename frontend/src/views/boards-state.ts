// What the Boards view decides, apart from how it draws: which boards the
// search and filters let through and in what order, the page on show, the
// counts, the list edits, and the watch that follows a reboot. No DOM here.
import type { Device, ProbeResult, RemoteTarget } from "../api";
import { parseStamp, STALE_AFTER_MS } from "../fleet";
import { str } from "../values";
import { boardKey } from "./boards-live";

// Boards per page: a page lays out quickly however long the list is, and the
// counts, search and filters give the overview.
export const PAGE_SIZE = 50;
/** How long the server lets ssh to a board run before it ends it. */
export const BOARD_SSH_LIMIT_S = 30;

export function target(d: Device): RemoteTarget {
  return { host: str(d.host), user: str(d.user) };
}

export const msgKey = (d: Device): string => boardKey(d.host, d.user);
export const titleOf = (d: Device): string => str(d.name) || str(d.host) || "(no host)";

// Each kind of message has its own place on the row, in this order, so that
// a check's answer never hides what an interrupt or a reboot said.
export const KINDS = ["check", "interrupt", "reboot", "deploy", "edit"] as const;
export type Kind = (typeof KINDS)[number];
export type Tone = "ok" | "error" | "info" | "neutral";

export type StatusFilter = "all" | "active" | "standby" | "offline" | "unchecked";
export type TxFilter = "all" | "transmitting" | "idle" | "unknown";
export type SortKey = "list" | "name" | "host" | "status" | "checked";

/** The search (lower case, trimmed), the two filters and the order. */
export interface BoardFilter {
  query: string;
  status: StatusFilter;
  tx: TxFilter;
  sort: SortKey;
}

export const statusOf = (d: Device): StatusFilter => {
  const s = str(d.status);
  return s === "active" || s === "standby" || s === "offline" ? s : "unchecked";
};

/** The list as the server sent it: null is an empty list; entries that are not objects become empty boards. */
export function devicesOf(list: unknown): Device[] | null {
  if (list === null) return [];
  if (!Array.isArray(list)) return null;
  return list.map((d) => (typeof d === "object" && d !== null && !Array.isArray(d) ? (d as Device) : {}));
}

export interface Item {
  key: string;
  d: Device;
  index: number;
}

/** Every board with its key: host, user and how many earlier entries share them. */
export function boardItems(devices: readonly Device[]): Item[] {
  const seen = new Map<string, number>();
  return devices.map((d, index) => {
    const base = msgKey(d);
    const n = seen.get(base) ?? 0;
    seen.set(base, n + 1);
    return { key: `${base}\u0000${n}`, d, index };
  });
}

export function matchesBoard(d: Device, f: BoardFilter): boolean {
  if (f.status !== "all" && statusOf(d) !== f.status) return false;
  if (f.tx !== "all") {
    const tx = str(d.tx_status) || "unknown";
    if (tx !== f.tx) return false;
  }
  if (f.query) {
    const hay = `${str(d.name)}\n${str(d.host)}\n${str(d.user)}\n${str(d.user)}@${str(d.host)}`.toLowerCase();
    if (!hay.includes(f.query)) return false;
  }
  return true;
}

/** The boards the search and filters let through, in the chosen order; ties keep the list's order. */
export function shownBoards(all: readonly Item[], f: BoardFilter): Item[] {
  const out = all.filter((it) => matchesBoard(it.d, f));
  const by = (key: (it: Item) => string | number) => (a: Item, b: Item) => {
    const x = key(a);
    const y = key(b);
    return x < y ? -1 : x > y ? 1 : a.index - b.index;
  };
  const rank: Record<StatusFilter, number> = { offline: 0, unchecked: 1, standby: 2, active: 3, all: 4 };
  if (f.sort === "name") out.sort(by((it) => titleOf(it.d).toLowerCase()));
  else if (f.sort === "host") out.sort(by((it) => str(it.d.host).toLowerCase()));
  else if (f.sort === "status") out.sort(by((it) => rank[statusOf(it.d)]));
  else if (f.sort === "checked") out.sort(by((it) => parseStamp(str(it.d.last_checked)) ?? -1));
  return out;
}

export interface Paging {
  /** The page on show, kept inside the pages there are. */
  page: number;
  pages: number;
  from: number;
  to: number;
  /** "51–100 of 120" */
  info: string;
}

export function pageOf(count: number, wanted: number, size = PAGE_SIZE): Paging {
  const pages = Math.max(1, Math.ceil(count / size));
  const page = Math.min(Math.max(0, wanted), pages - 1);
  const from = page * size;
  const to = Math.min(count, from + size);
  return { page, pages, from, to, info: `${from + 1}–${to} of ${count}` };
}

/** "12 boards", or "3 of 12 match" while a search or filter holds some back. */
export function shownText(shown: number, total: number): string {
  return shown === total ? `${total} ${total === 1 ? "board" : "boards"}` : `${shown} of ${total} match`;
}

export interface Counts {
  total: number;
  active: number;
  standby: number;
  offline: number;
  unchecked: number;
  transmitting: number;
}

export function boardCounts(devices: readonly Device[]): Counts {
  const n: Counts = { total: devices.length, active: 0, standby: 0, offline: 0, unchecked: 0, transmitting: 0 };
  for (const d of devices) {
    n[statusOf(d) as Exclude<StatusFilter, "all">] += 1;
    if (str(d.tx_status) === "transmitting") n.transmitting += 1;
  }
  return n;
}

/** The selected boards that can be reached: host and user set. */
export function selectedDevices(all: readonly Item[], selected: ReadonlySet<string>): Device[] {
  return all.filter((it) => selected.has(it.key) && target(it.d).host !== "" && target(it.d).user !== "").map((it) => it.d);
}

/** A check's answer, with when it came. */
export interface LastCheck {
  at: number;
  r: ProbeResult;
}

/** Transmitting by the monitor's state or by a check made in the last minute. */
export function isTransmitting(d: Device, check: LastCheck | undefined, now: number): boolean {
  if (check && now - check.at < STALE_AFTER_MS) return check.r.tx_status === "transmitting";
  return str(d.tx_status) === "transmitting";
}

/** The question asked before interrupting or deploying to boards that transmit. */
export function transmittingQuestion(busy: readonly Device[], action: "Interrupt" | "Deploy"): { title: string; body: string } {
  const names = busy.slice(0, 5).map(titleOf).join(", ") + (busy.length > 5 ? ` and ${busy.length - 5} more` : "");
  return {
    title: busy.length === 1 ? `${titleOf(busy[0] as Device)} is transmitting` : `${busy.length} boards are transmitting`,
    body:
      action === "Interrupt"
        ? `Interrupting stops the measurement on ${names} while it transmits.`
        : `Deploying replaces the measurement program on ${names} while it transmits.`,
  };
}

/** What a refused interrupt means, from the kind of failure the server named. */
export type InterruptFailure = { kind: "nothing" } | { kind: "unreachable" } | { kind: "timeout"; said: string } | { kind: "other" };

export function interruptFailure(code: string | undefined): InterruptFailure {
  switch (code) {
    case "nothing-running":
      return { kind: "nothing" };
    case "unreachable":
      return { kind: "unreachable" };
    case "timeout":
      return { kind: "timeout", said: `Failed to interrupt: the board did not answer within ${BOARD_SSH_LIMIT_S} s.` };
    default:
      return { kind: "other" };
  }
}

// ------------------------------------------------------------ list edits
export const CHANGED = "The board list changed meanwhile; look again and retry.";

export const sameBoard = (a: Device | undefined, b: Device | undefined): boolean =>
  a !== undefined && b !== undefined && str(a.host) === str(b.host) && str(a.user) === str(b.user) && str(a.name) === str(b.name);

/** The entry of the list, other than the one at `except`, that names the same board. */
export function duplicateOf(list: readonly Device[], host: string, except: number | null): Device | undefined {
  const want = host.toLowerCase();
  return list.find((d, i) => i !== except && str(d.host).toLowerCase() === want);
}

/** The list as stored now without the board at `index`, or why not: it is no longer the board the operator saw. */
export function withoutBoard(list: Device[], index: number, seen: Device): Device[] | string {
  return sameBoard(list[index], seen) ? list.filter((_, i) => i !== index) : CHANGED;
}

export interface BoardEntry {
  host: string;
  user: string;
  name: string;
}

/**
 * The list as stored now with a board added (`index` null) or the one at
 * `index` changed; other keys of the entry are kept. A string says why not.
 */
export function withBoard(list: Device[], index: number | null, seen: Device | undefined, entry: BoardEntry): Device[] | string {
  const patch = (d: Device): Device => {
    const out: Device = { ...d, host: entry.host, user: entry.user, name: entry.name };
    if (entry.name === "") delete out.name;
    return out;
  };
  if (index !== null && !sameBoard(list[index], seen)) return CHANGED;
  // Someone may have added it meanwhile.
  if (duplicateOf(list, entry.host, index)) return `${entry.host} is already on the list.`;
  if (index === null) return [...list, patch({})];
  return list.map((d, i) => (i === index ? patch(d) : d));
}

// ------------------------------------------------------------ reboot watch
// After a reboot the board is checked this many seconds after the command;
// the last one decides "no sign of it".
export const REBOOT_CHECKS_S = [5, 10, 15, 20, 25, 30, 40, 50, 60, 75, 90];

/**
 * The server answers "Reboot command sent" whatever happened, so the row
 * follows the board: it must be seen down before an answer counts as back up.
 */
export interface RebootWatch {
  down: boolean;
  /** How many checks were made. */
  step: number;
}

export const rebootWatch = (): RebootWatch => ({ down: false, step: 0 });

/** The next check, in seconds after the command, or the verdict once the checks are spent. */
export function nextRebootCheck(w: RebootWatch, checks: readonly number[] = REBOOT_CHECKS_S): { at: number } | { verdict: string; noted: string } {
  const at = checks[w.step];
  if (at !== undefined) return { at };
  const last = checks[checks.length - 1] ?? 90;
  return w.down
    ? { verdict: `No sign of it after ${last} s: the board went down and has not come back.`, noted: `No sign of it ${last} s after the reboot` }
    : { verdict: `It kept answering for ${last} s: the reboot does not seem to have happened.`, noted: "Reboot did not happen" };
}

/**
 * The watch after one check `seconds` after the command; `answer` is null
 * when the board did not answer. `back` ends the watch; otherwise `note`
 * says where it stands.
 */
export function rebootChecked(w: RebootWatch, answer: ProbeResult | null, seconds: number): { watch: RebootWatch; back: boolean; note: string } {
  const step = w.step + 1;
  if (answer === null || answer.status === "offline") {
    return { watch: { down: true, step }, back: false, note: `Down: not answering ${seconds} s after the reboot. Waiting for it to come back…` };
  }
  if (w.down) return { watch: { down: true, step }, back: true, note: `Back up ${seconds} s after the reboot: ` };
  return { watch: { down: false, step }, back: false, note: `Still answering ${seconds} s after the reboot; waiting for it to go down…` };
}
