// Typed client of every server endpoint. Any 401 means the session cookie is
// missing or expired: the browser goes to the login page.
import type { LogLines } from "./job-catchup";
import { serverReachable, serverUnreachable } from "./reach";

export interface Device {
  host?: unknown;
  user?: unknown;
  name?: unknown;
  status?: unknown;
  tx_status?: unknown;
  last_checked?: unknown;
  [key: string]: unknown;
}

export interface ProbeResult {
  status: string;
  tx_status: string;
  error?: string;
}

export interface DataFile {
  name: string;
  url: string;
}

/** One entry of a session, as the full listing gives it. */
export interface SessionFile extends DataFile {
  type: "file" | "directory" | "link" | "other";
  /** Bytes of a regular file; null for anything else. */
  size: number | null;
  /** A plot or image by the data rule: a ".csv" or ".png" that is not a directory. */
  data: boolean;
}

/** Every session directory, also those without data, with all their entries. */
export interface FullSession {
  name: string;
  files: SessionFile[];
  /** Why the session could not be listed; its files are then unknown. */
  error?: string;
}

export interface UploadResult {
  message: string;
  path: string;
}

export type ConfigDocument = unknown;

/** A refusal by the server, carrying its own message. */
export class ApiError extends Error {
  constructor(
    readonly status: number,
    message: string,
    /** What kind of failure the server says it was (its X-Failure-Code), where it says. */
    readonly code?: string,
  ) {
    super(message);
  }
}

let loginRedirect = false;

/** True once the page is on its way to the login page; views skip their "leave the page?" question then. */
export function leavingForLogin(): boolean {
  return loginRedirect;
}

/**
 * The server refused this page's session. The page was loaded through the
 * gate, so the session was valid then: the login page is told that it ended.
 */
export function goToLogin(): void {
  loginRedirect = true;
  // The view's "#/name" goes along, so the login page can come back to it.
  window.location.assign(`/login?ended=1${window.location.hash}`);
}

async function call(path: string, init: RequestInit = {}): Promise<Response> {
  let res: Response;
  try {
    res = await fetch(path, { credentials: "same-origin", ...init });
  } catch (e) {
    if (init.signal?.aborted) throw e;
    // No answer at all: one notice for the page says so and keeps trying.
    serverUnreachable();
    throw new ApiError(0, "The server cannot be reached");
  }
  serverReachable();
  if (res.status === 401) {
    goToLogin();
    throw new ApiError(401, "Unauthorized");
  }
  if (!res.ok) {
    const text = (await res.text().catch(() => "")).trim();
    throw new ApiError(res.status, errorMessage(text) || `${res.status} ${res.statusText}`, res.headers.get("X-Failure-Code") ?? undefined);
  }
  return res;
}

/** The jobs API refuses with {"error": "..."}; the older endpoints with plain text. */
function errorMessage(text: string): string {
  if (!text.startsWith("{")) return text;
  try {
    const v = JSON.parse(text) as { error?: unknown };
    return typeof v.error === "string" ? v.error : text;
  } catch {
    return text;
  }
}

function jsonBody(value: unknown): RequestInit {
  return { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(value) };
}

async function json<T>(res: Response): Promise<T> {
  const text = await res.text();
  try {
    return JSON.parse(text) as T;
  } catch {
    throw new ApiError(res.status, `The server sent something that is not JSON: ${text.slice(0, 200)}`);
  }
}

export async function getVersion(): Promise<string> {
  return (await json<{ version: string }>(await call("/api/version"))).version;
}

/** The board list as stored; the file may hold anything, so the caller checks its shape. */
export async function getDevices(): Promise<unknown> {
  return json<unknown>(await call("/api/devices"));
}

export async function saveDevices(list: Device[]): Promise<void> {
  await call("/api/devices", jsonBody(list));
}

export interface RemoteTarget {
  host: string;
  user: string;
}

export async function checkDevice(t: RemoteTarget): Promise<ProbeResult> {
  return json<ProbeResult>(await call("/api/devices/check", jsonBody(t)));
}

export async function interruptDevice(t: RemoteTarget): Promise<string> {
  return (await call("/api/kill", jsonBody(t))).text();
}

/**
 * The reply is "Reboot command sent" whatever happened; `connected` says
 * whether ssh reached the board at all ("yes", "no", or "unknown").
 */
export async function rebootDevice(t: RemoteTarget): Promise<{ text: string; connected: string }> {
  const res = await call("/api/devices/reboot", jsonBody(t));
  return { text: await res.text(), connected: res.headers.get("X-Ssh-Connected") ?? "unknown" };
}

export async function getConfigText(): Promise<string> {
  return (await call("/api/config")).text();
}

export async function saveConfig(doc: ConfigDocument): Promise<void> {
  await call("/api/config", jsonBody(doc));
}

/** One state of the configuration file: a version a save replaced, or the file now ("current"). */
export interface ConfigVersion {
  id: string;
  /** When it was saved (RFC 3339, UTC). */
  time: string;
  /** Who saved it and from where, when the panel saved it and the audit trail still says so. */
  who: string | null;
  address: string | null;
  bytes: number;
  sha256: string;
}

export interface ConfigHistory {
  current: ConfigVersion | null;
  /** Newest first. */
  versions: ConfigVersion[];
  max_versions: number;
  max_bytes: number;
}

export async function getConfigHistory(): Promise<ConfigHistory> {
  return json<ConfigHistory>(await call("/api/config/history"));
}

export async function getConfigVersionText(id: string): Promise<string> {
  return (await call(`/api/config/history/${encodeURIComponent(id)}`)).text();
}

export async function restoreConfigVersion(id: string): Promise<void> {
  await call(`/api/config/history/${encodeURIComponent(id)}/restore`, { method: "POST" });
}

export async function getDataSessions(): Promise<FullSession[]> {
  return json<FullSession[]>(await call("/api/data/sessions"));
}

export async function deleteAllData(): Promise<string> {
  return (await call("/api/data/delete_all", { method: "POST" })).text();
}

export async function fetchText(url: string): Promise<string> {
  return (await call(url)).text();
}

/** A job the server keeps, as /api/jobs lists it. */
export interface JobRecord {
  id: number;
  kind: string;
  argv: string[];
  started: number;
  state: "running" | "ended" | "interrupted";
  ended: number | null;
  end: string;
  /** Why it failed, as a stable name ("exit-status", "not-executable", ...); "ok" after a success, null while it runs. */
  end_code?: string | null;
  /** What the failure names: the program, the exit status, the signal. */
  end_detail?: string;
  ok: boolean | null;
  stopped_by: string | null;
  lines: number;
  sessions: string[];
  last_output?: number | null;
  log: string;
  /** SHA-256 of the configuration file when the job started; null when there was none. */
  config_sha256?: string | null;
  /** Output lines a console keeps of the job. */
  console_lines?: number;
}

export interface StopResult {
  id: number;
  signal: string;
  ended: boolean;
  end: string;
}

export async function getJobs(): Promise<JobRecord[]> {
  return json<JobRecord[]>(await call("/api/jobs"));
}

export async function stopJob(id: number): Promise<StopResult> {
  return json<StopResult>(await call(`/api/jobs/${id}/stop`, { method: "POST" }));
}

/** Output lines from…to of a job, read from its log: as many as one reply carries. */
export async function getJobLogLines(id: number, from: number, to: number): Promise<LogLines> {
  const res = await call(`/api/jobs/${id}/log?from=${from}&to=${to}`);
  const text = await res.text();
  // One line feed after each line; a line itself holds none.
  const lines = text === "" ? [] : text.slice(0, text.endsWith("\n") ? -1 : undefined).split("\n");
  return { lines, held: Number(res.headers.get("X-Log-Lines") ?? 0), growing: res.headers.get("X-Log-Growing") === "1" };
}

/** A job's whole log as the server keeps it, read as it arrives. */
export async function getJobLog(url: string, signal: AbortSignal): Promise<ReadableStream<Uint8Array>> {
  const res = await call(url, { signal });
  if (!res.body) throw new ApiError(res.status, "The server sent no log");
  return res.body;
}

/**
 * Starts a run or deploy and returns its job id. The reply's own stream is
 * left at once: the job goes on on the server, and its output comes over the
 * page's one event stream, which every console shares.
 */
async function startJob(path: string, init: RequestInit): Promise<number> {
  const res = await call(path, init);
  const id = Number(res.headers.get("X-Job-Id"));
  void res.body?.cancel().catch(() => undefined);
  if (!Number.isInteger(id) || id <= 0) throw new ApiError(res.status, "The server did not name the job it started");
  return id;
}

export function startRunJob(cmd: string[]): Promise<number> {
  return startJob("/api/run", jsonBody({ cmd }));
}

export function startDeployJob(host: string): Promise<number> {
  return startJob(`/api/deploy?host=${encodeURIComponent(host)}`, { method: "POST" });
}

/** Uploads one waveform file; XMLHttpRequest because fetch reports no upload progress. */
export function uploadWaveform(
  file: File,
  onProgress: (sent: number, total: number) => void,
): { done: Promise<UploadResult>; abort: () => void } {
  const xhr = new XMLHttpRequest();
  const done = new Promise<UploadResult>((resolve, reject) => {
    xhr.open("POST", "/api/tx/upload");
    xhr.upload.onprogress = (e) => onProgress(e.loaded, e.lengthComputable ? e.total : file.size);
    xhr.onerror = () => {
      serverUnreachable();
      reject(new ApiError(0, "The server cannot be reached"));
    };
    xhr.onabort = () => reject(new ApiError(0, "Upload cancelled"));
    xhr.onload = () => {
      serverReachable();
      if (xhr.status === 401) {
        goToLogin();
        reject(new ApiError(401, "Unauthorized"));
        return;
      }
      if (xhr.status < 200 || xhr.status >= 300) {
        reject(new ApiError(xhr.status, xhr.responseText.trim() || `${xhr.status} ${xhr.statusText}`, xhr.getResponseHeader("X-Failure-Code") ?? undefined));
        return;
      }
      try {
        resolve(JSON.parse(xhr.responseText) as UploadResult);
      } catch {
        reject(new ApiError(xhr.status, `Unexpected reply: ${xhr.responseText.slice(0, 200)}`));
      }
    };
    const form = new FormData();
    form.append("file", file, file.name);
    xhr.send(form);
  });
  return { done, abort: () => xhr.abort() };
}

/** Whether a password protects the panel (so logging out means something). */
export async function getAuthState(): Promise<{ password_set: boolean }> {
  return json<{ password_set: boolean }>(await call("/api/auth"));
}

/** Ends this browser's session on the server and clears its cookie. */
export async function logout(): Promise<void> {
  await call("/api/logout", { method: "POST" });
}

export interface WaveformEntry {
  name: string;
  type: "file" | "directory" | "other";
  size: number;
  modified: string | null;
}

export async function getWaveforms(): Promise<WaveformEntry[]> {
  return json<WaveformEntry[]>(await call("/api/waveforms"));
}

/** The address of one session as a zip archive, made while it downloads. */
export function sessionZipUrl(session: string): string {
  return `/api/sessions/${encodeURIComponent(session)}.zip`;
}

export async function deleteSession(session: string): Promise<string> {
  return (await call(`/api/sessions/${encodeURIComponent(session)}`, { method: "DELETE" })).text();
}

/** The background monitor's last cycle and settings; the caller checks the shape. */
export async function getMonitor(): Promise<unknown> {
  return json<unknown>(await call("/api/monitor"));
}

/** Lines of a job's whole log that match, as the server's search finds them. */
export interface LogSearchReply {
  matches: Array<{ line: number; text: string }>;
  /** Why the search stopped early ("matches", "bytes", "time"), or null. */
  cut: string | null;
  next: number | null;
}

export async function searchJobLog(id: number, q: { text: string; regex: boolean; matchCase: boolean; limit: number; from?: number }, signal?: AbortSignal): Promise<LogSearchReply> {
  const p = new URLSearchParams({ q: q.text, re: q.regex ? "1" : "0", case: q.matchCase ? "1" : "0", limit: String(q.limit) });
  if (q.from !== undefined) p.set("from", String(q.from));
  return json<LogSearchReply>(await call(`/api/jobs/${id}/search?${p}`, { signal }));
}

/** Each board's last probes (the newest `limit`), or one board's; the caller checks the shape. */
export async function getBoardHistory(limit: number, t?: RemoteTarget): Promise<unknown> {
  const q = new URLSearchParams({ limit: String(limit) });
  if (t) {
    q.set("host", t.host);
    q.set("user", t.user);
  }
  return json<unknown>(await call(`/api/monitor/history?${q}`));
}

/** One page of the audit trail, newest first; `next` pages further back. */
export async function getAudit(limit: number, before?: number): Promise<unknown> {
  const q = new URLSearchParams({ limit: String(limit) });
  if (before !== undefined) q.set("before", String(before));
  return json<unknown>(await call(`/api/audit?${q}`));
}
