// Rules about boards that the Boards view applies; no DOM here.

/** The server's rule for a deploy target, so a board that could never be deployed is refused on entry. */
export function hostProblem(host: string): string | null {
  if (host === "") return "The host is needed.";
  if (host.length > 253) return "The host is longer than 253 characters.";
  if (host.startsWith("-")) return "The host may not begin with '-'.";
  if (!/^[A-Za-z0-9._:-]+$/.test(host)) return "The host may hold only letters, digits, '.', '-', '_' and ':' (no spaces or shell characters).";
  return null;
}

/** Login names as the deploy step accepts them (the portable user name set). */
export function userProblem(user: string): string | null {
  if (user === "") return "The SSH user is needed.";
  if (user.length > 32) return "The SSH user is longer than 32 characters.";
  if (user.startsWith("-")) return "The SSH user may not begin with '-'.";
  if (!/^[A-Za-z0-9._-]+$/.test(user)) return "The SSH user may hold only letters, digits, '.', '-' and '_'.";
  return null;
}

/** "2024-05-01 13:04:05" as the monitor writes it, read in the browser's time zone. */
export function parseStamp(s: string): number | null {
  const m = /^(\d{4})-(\d{2})-(\d{2}) (\d{2}):(\d{2}):(\d{2})$/.exec(s);
  if (!m) return null;
  const t = new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3]), Number(m[4]), Number(m[5]), Number(m[6])).getTime();
  return Number.isNaN(t) ? null : t;
}

/** A time as the monitor writes its stamps, in the browser's time zone. */
export function formatStamp(t: Date): string {
  const p = (n: number) => String(n).padStart(2, "0");
  return `${t.getFullYear()}-${p(t.getMonth() + 1)}-${p(t.getDate())} ${p(t.getHours())}:${p(t.getMinutes())}:${p(t.getSeconds())}`;
}

export function ago(ms: number): string {
  const s = Math.max(0, Math.round(ms / 1000));
  if (s < 10) return "just now";
  if (s < 60) return `${s} s ago`;
  const min = Math.floor(s / 60);
  if (min < 60) return `${min} min ago`;
  const hours = Math.floor(min / 60);
  if (hours < 48) return `${hours} h ago`;
  return `${Math.floor(hours / 24)} days ago`;
}

/** The monitor probes every 30 s; a state older than two of its cycles is stale. */
export const STALE_AFTER_MS = 60_000;

