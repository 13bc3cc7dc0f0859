// The configuration's versions as the rest of the page needs them: which
// version a job ran with (by the SHA-256 it recorded at its start), and the
// link that opens it in the Configuration view. One list for the page,
// fetched again when a save or a restore is seen.
import { getConfigHistory, type ConfigHistory, type ConfigVersion } from "./api";
import { h } from "./dom";
import { pageEvents } from "./events";

let cached: Promise<ConfigHistory> | null = null;
const listeners = new Set<() => void>();

// Digests the list did not hold even when fetched again: not asked about
// again until a save or restore changes the list.
const missing = new Set<string>();

function forget(): void {
  cached = null;
  missing.clear();
  for (const fn of listeners) fn();
}

let watching = false;
function watch(): void {
  if (watching) return;
  watching = true;
  const events = pageEvents();
  events.on("audit", (data) => {
    const e = data as { action?: unknown; outcome?: unknown } | null;
    if (e && (e.action === "config-save" || e.action === "config-restore") && e.outcome === "ok") forget();
  });
  events.onResync(forget);
}

/** The history, fetched at most once until a save or restore makes it stale. */
export function configHistory(fresh = false): Promise<ConfigHistory> {
  watch();
  if (!cached || fresh) {
    const p = getConfigHistory();
    cached = p;
    p.catch(() => {
      if (cached === p) cached = null;
    });
  }
  return cached;
}

/** Called when the history may have changed (after a save or restore seen on the stream). */
export function onConfigHistoryChange(fn: () => void): () => void {
  listeners.add(fn);
  return () => listeners.delete(fn);
}

/** The version with this digest: the file now when it matches, else the newest kept one. */
export function versionWithSha(hist: ConfigHistory, sha: string): ConfigVersion | null {
  if (hist.current?.sha256 === sha) return hist.current;
  return hist.versions.find((v) => v.sha256 === sha) ?? null;
}

const pad = (n: number) => String(n).padStart(2, "0");

let lookAgain: Promise<ConfigHistory> | null = null;
let lookedAgainAt = 0;

/**
 * The version with this digest. One the list does not hold may be newer than
 * the list (a save the stream has not told of yet): the list is fetched once
 * more, once for all the rows that ask at about the same time.
 */
async function findVersion(sha: string): Promise<ConfigVersion | null> {
  const found = versionWithSha(await configHistory(), sha);
  if (found || missing.has(sha)) return found;
  if (!lookAgain || Date.now() - lookedAgainAt > 2000) {
    lookedAgainAt = Date.now();
    lookAgain = configHistory(true);
  }
  const again = versionWithSha(await lookAgain, sha);
  if (!again) missing.add(sha);
  return again;
}

/** "14:02" today, "17 Dec 14:02" on another day; with seconds, "14:02:09". */
export function versionTime(time: string, opts: { seconds?: boolean; now?: Date } = {}): string {
  const now = opts.now ?? new Date();
  const d = new Date(time);
  if (Number.isNaN(d.getTime())) return time;
  const hm = `${pad(d.getHours())}:${pad(d.getMinutes())}${opts.seconds ? `:${pad(d.getSeconds())}` : ""}`;
  if (d.toDateString() === now.toDateString()) return hm;
  const day = d.toLocaleDateString(undefined, { day: "numeric", month: "short", ...(d.getFullYear() !== now.getFullYear() ? { year: "numeric" } : {}) });
  return `${day} ${hm}`;
}

export function configHref(sha: string): string {
  return `#/config/version/${sha}`;
}

/**
 * "configuration of 14:02" for a job's row: it opens that version and its
 * difference from now. null for a record that names no configuration.
 */
export function configLink(sha: string | null | undefined): HTMLElement | null {
  if (sha === undefined) return null;
  if (sha === null) return h("span", { class: "muted small job-config", "data-testid": "job-config" }, "no configuration file");
  const a = h("a", { href: configHref(sha), class: "job-config", "data-testid": "job-config", title: `Configuration SHA-256 ${sha}` }, "configuration…");
  void findVersion(sha)
    .then((v) => {
      a.textContent = v ? `configuration of ${versionTime(v.time)}` : "configuration no longer kept";
    })
    .catch(() => {
      a.textContent = "configuration";
    });
  return a;
}
