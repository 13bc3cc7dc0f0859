// The audit trail as the Activity view reads it: entries checked for shape,
// pages merged, the filter, and what each entry links to.
import { str } from "../values";

export interface AuditEntry {
  id: number;
  time: string;
  action: string;
  outcome: string;
  address: string;
  who: string;
  /** The action's own members (argv, job, host, session, ...). */
  details: Record<string, unknown>;
}

export interface AuditPage {
  entries: AuditEntry[];
  next: number | null;
}

/** The actions the server records, in the order the filter offers them. */
export const ACTIONS = [
  "run",
  "deploy",
  "stop",
  "kill",
  "reboot",
  "config-save",
  "config-restore",
  "devices-save",
  "upload",
  "session-delete",
  "data-delete-all",
  "login",
  "login-failed",
  "logout",
] as const;

const FIXED = new Set(["id", "time", "action", "outcome", "address", "who"]);

export function auditEntryOf(v: unknown): AuditEntry | null {
  if (typeof v !== "object" || v === null || Array.isArray(v)) return null;
  const o = v as Record<string, unknown>;
  if (typeof o.id !== "number" || !Number.isInteger(o.id) || typeof o.action !== "string") return null;
  const details: Record<string, unknown> = {};
  for (const [k, val] of Object.entries(o)) if (!FIXED.has(k)) details[k] = val;
  return { id: o.id, time: str(o.time), action: o.action, outcome: str(o.outcome), address: str(o.address), who: str(o.who), details };
}

export function auditPageOf(v: unknown): AuditPage | null {
  if (typeof v !== "object" || v === null) return null;
  const o = v as Record<string, unknown>;
  if (!Array.isArray(o.entries)) return null;
  const entries: AuditEntry[] = [];
  for (const e of o.entries) {
    const entry = auditEntryOf(e);
    if (entry) entries.push(entry);
  }
  const next = typeof o.next === "number" && Number.isInteger(o.next) ? o.next : null;
  return { entries, next };
}

/** Both lists as one, newest first, each entry once. */
export function mergeEntries(a: AuditEntry[], b: AuditEntry[]): AuditEntry[] {
  const byId = new Map<number, AuditEntry>();
  for (const e of a) byId.set(e.id, e);
  for (const e of b) if (!byId.has(e.id)) byId.set(e.id, e);
  return [...byId.values()].sort((x, y) => y.id - x.id);
}

/** The job an entry concerns, if any. */
export function jobOf(e: AuditEntry): number | null {
  for (const k of ["job", "job_id"]) {
    const v = e.details[k];
    if (typeof v === "number" && Number.isInteger(v) && v > 0) return v;
    if (typeof v === "string" && /^[1-9]\d*$/.test(v)) return Number(v);
  }
  return null;
}

/** The configuration an entry concerns: what a job started with, or what a save or restore stored. */
export function configShaOf(e: AuditEntry): string {
  const sha = e.action === "config-save" || e.action === "config-restore" ? e.details.new_sha256 : e.details.config_sha256;
  return typeof sha === "string" && /^[0-9a-f]{64}$/.test(sha) ? sha : "";
}

/** The board an entry concerns, if any. */
export function hostOf(e: AuditEntry): string {
  return str(e.details.host);
}

/** The data session an entry concerns: a login's "session" is the sign-in's, not a recording. */
export function sessionOf(e: AuditEntry): string {
  return e.action === "session-delete" ? str(e.details.session) : "";
}

export interface Filter {
  action: string;
  /** A board's host (or part of it), or a job's number ("12", "#12", "job 12"). */
  subject: string;
}

export function matches(e: AuditEntry, f: Filter): boolean {
  if (f.action !== "" && e.action !== f.action) return false;
  const q = f.subject.trim().toLowerCase();
  if (q === "") return true;
  // A number names a job: "12" is job 12, not every host or date with a 12 in it.
  const asJob = /^(?:job\s*)?#?\s*(\d+)$/.exec(q);
  if (asJob) return jobOf(e) === Number(asJob[1]);
  const host = hostOf(e).toLowerCase();
  if (host !== "" && host.includes(q)) return true;
  const session = sessionOf(e).toLowerCase();
  return session !== "" && session.includes(q);
}

export interface Link {
  kind: "job" | "board" | "session";
  label: string;
  href: string;
}

export function linksOf(e: AuditEntry): Link[] {
  const out: Link[] = [];
  const job = jobOf(e);
  if (job !== null) out.push({ kind: "job", label: `job #${job}`, href: `#/run/job/${job}` });
  const host = hostOf(e);
  if (host !== "") out.push({ kind: "board", label: host, href: `#/boards/${encodeURIComponent(host)}` });
  const session = sessionOf(e);
  if (session !== "") out.push({ kind: "session", label: session, href: `#/data/${encodeURIComponent(session)}` });
  return out;
}

/** The action's details in a line, the ones the links show left out. */
export function detailText(e: AuditEntry): string {
  const parts: string[] = [];
  for (const [k, v] of Object.entries(e.details)) {
    if (k === "job" || k === "job_id" || k === "host" || k === "config_sha256" || (k === "session" && sessionOf(e) !== "")) continue;
    if (Array.isArray(v)) parts.push(`${k}: ${v.map((x) => (typeof x === "string" ? x : JSON.stringify(x))).join(" ")}`);
    else if (typeof v === "string") parts.push(`${k}: ${v}`);
    else parts.push(`${k}: ${JSON.stringify(v)}`);
  }
  return parts.join(" · ");
}
