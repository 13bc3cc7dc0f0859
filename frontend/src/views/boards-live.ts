// What the Boards view learns from the event stream: each probe as it ends,
// and how long the monitor's cycles take.
import type { Device } from "../api";
import { parseStamp } from "../fleet";
import { num, str } from "../values";

/** One probe, as the server publishes it when the probe ends. */
export interface BoardProbe {
  host: string;
  user: string;
  status: string;
  tx_status: string;
  /** The server's local time, as devices.json holds it. */
  last_checked: string;
  /** When the probe ended, RFC 3339 UTC. */
  time: string;
  seconds: number | null;
  error: string;
  /** "monitor" or "check". */
  source: string;
}

export function boardProbeOf(data: unknown): BoardProbe | null {
  if (typeof data !== "object" || data === null) return null;
  const d = data as Record<string, unknown>;
  if (typeof d.host !== "string" || typeof d.status !== "string") return null;
  return { host: d.host, user: str(d.user), status: d.status, tx_status: str(d.tx_status), last_checked: str(d.last_checked), time: str(d.time), seconds: num(d.seconds), error: str(d.error), source: str(d.source) || "monitor" };
}

export const boardKey = (host: unknown, user: unknown): string => `${str(host)}\u0000${str(user)}`;

/**
 * The latest probe of each board. The monitor writes devices.json only at a
 * cycle's end, so a list fetched during a cycle is older than the probes
 * already seen: those stay laid over it until the file catches up.
 */
export class Probes {
  private readonly latest = new Map<string, BoardProbe>();

  note(p: BoardProbe): void {
    this.latest.set(boardKey(p.host, p.user), p);
  }

  get(d: Device): BoardProbe | undefined {
    return this.latest.get(boardKey(d.host, d.user));
  }

  /** The list with every board's state as of its newest probe. */
  overlay(list: Device[]): Device[] {
    if (this.latest.size === 0) return list;
    return list.map((d) => {
      const key = boardKey(d.host, d.user);
      const p = this.latest.get(key);
      if (!p) return d;
      const filed = parseStamp(str(d.last_checked));
      const probed = parseStamp(p.last_checked);
      if (filed !== null && (probed === null || filed >= probed)) {
        this.latest.delete(key);
        return d;
      }
      return withProbe(d, p);
    });
  }
}

export function withProbe(d: Device, p: BoardProbe): Device {
  return { ...d, status: p.status, tx_status: p.tx_status, last_checked: p.last_checked || d.last_checked };
}

/** The monitor's cycles: the last one's length, and whether one runs now. */
export interface MonitorState {
  parallel: number | null;
  period: number;
  last: { started: string; seconds: number; boards: number | null } | null;
  runningSince: string | null;
}

export function emptyMonitorState(): MonitorState {
  return { parallel: null, period: 30, last: null, runningSince: null };
}

/** The state as the server's monitor endpoint reports it. */
export function monitorStateOf(data: unknown): MonitorState | null {
  if (typeof data !== "object" || data === null) return null;
  const d = data as Record<string, unknown>;
  const state = emptyMonitorState();
  state.parallel = num(d.parallel);
  state.period = num(d.period_seconds) ?? 30;
  const last = d.last_cycle as Record<string, unknown> | null | undefined;
  if (last && typeof last === "object") {
    const seconds = num(last.seconds);
    if (seconds !== null) state.last = { started: str(last.started), seconds, boards: num(last.boards) };
  }
  state.runningSince = str(d.running_since) || null;
  return state;
}

/** The state after a "cycle" event (a cycle began or ended). */
export function withCycle(state: MonitorState, data: unknown): MonitorState {
  if (typeof data !== "object" || data === null) return state;
  const d = data as Record<string, unknown>;
  const next = { ...state, parallel: num(d.parallel) ?? state.parallel };
  if (d.phase === "start") return { ...next, runningSince: str(d.started) || new Date().toISOString() };
  if (d.phase === "end") {
    const seconds = num(d.seconds);
    if (seconds === null) return next;
    return { ...next, runningSince: null, last: { started: str(d.started), seconds, boards: num(d.boards) } };
  }
  return state;
}

export function formatSeconds(s: number): string {
  if (s < 10) return `${s.toFixed(1)} s`;
  if (s < 120) return `${Math.round(s)} s`;
  const m = Math.floor(s / 60);
  const rest = Math.round(s - m * 60);
  return rest === 0 ? `${m} min` : `${m} min ${rest} s`;
}

/**
 * What the view says about the monitor. A cycle longer than the period means
 * a board is probed less often than the period says; the setting that helps
 * is named, since only the operator can change it.
 */
export function cycleSummary(state: MonitorState, now = Date.now()): { text: string; slow: boolean } {
  const period = state.period;
  const running = state.runningSince ? Date.parse(state.runningSince) : NaN;
  const runningFor = Number.isNaN(running) ? null : Math.max(0, (now - running) / 1000);
  let text: string;
  let slow = false;
  if (state.last) {
    const n = state.last.boards;
    const boards = n === null ? "" : ` (${n} ${n === 1 ? "board" : "boards"})`;
    text = `The server probes the boards in cycles; the last cycle took ${formatSeconds(state.last.seconds)}${boards}.`;
    slow = state.last.seconds > period;
  } else {
    text = "The server probes the boards in cycles; the first cycle has not ended yet.";
  }
  if (runningFor !== null && runningFor > period) {
    text += ` The cycle under way has run for ${formatSeconds(runningFor)}.`;
    slow = true;
  }
  if (slow) {
    const now = state.parallel === null ? "" : ` (now ${state.parallel})`;
    text += ` That is longer than ${period} s, so each board is probed less often than every ${period} s: MONITOR_PARALLEL in .env${now} sets how many boards are probed at once.`;
  }
  return { text, slow };
}
