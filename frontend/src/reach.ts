// Whether the server can be reached. A request that gets no answer at all
// (the server stopped or restarting, the network down) shows one notice for
// the whole page, which keeps trying and goes away when the server answers
// again; the request that failed says only what it could not do.
import { h } from "./dom";

const RETRY_MS = [1000, 2000, 3000, 5000];

let banner: HTMLElement | null = null;
let countdown: HTMLElement | null = null;
let down = false;
let attempt = 0;
let timer: number | undefined;
let ticker: number | undefined;
let probing = false;
const backListeners: Array<() => void> = [];

/** True for the failure of a request that got no answer (fetch rejects with a TypeError then). */
export function isNoAnswer(e: unknown): boolean {
  return e instanceof TypeError;
}

/** Calls fn each time the server answers again after it could not be reached. */
export function onServerBack(fn: () => void): void {
  backListeners.push(fn);
}

export function serverIsDown(): boolean {
  return down;
}

/** A request got no answer: show the notice and keep trying until the server answers. */
export function serverUnreachable(): void {
  if (down) return;
  down = true;
  attempt = 0;
  show();
  schedule();
}

/** A request got an answer: the notice goes, and whoever waited for the server hears of it. */
export function serverReachable(): void {
  if (!down) return;
  down = false;
  if (timer !== undefined) window.clearTimeout(timer);
  if (ticker !== undefined) window.clearInterval(ticker);
  timer = ticker = undefined;
  banner?.remove();
  banner = null;
  for (const fn of backListeners) fn();
}

/**
 * Asks the server once, for a caller that lost a connection and does not
 * know whether the server or only that connection went away.
 */
export async function checkServer(): Promise<boolean> {
  try {
    // Any answer will do, a redirect to the login page included.
    await fetch("/favicon.svg", { method: "HEAD", cache: "no-store", redirect: "manual", credentials: "same-origin" });
    serverReachable();
    return true;
  } catch {
    serverUnreachable();
    return false;
  }
}

function show(): void {
  countdown = h("span", { class: "banner-retry" });
  const retry = h("button", { type: "button", class: "btn small" }, "Try now");
  retry.addEventListener("click", () => void probe());
  banner = h(
    "div",
    { class: "server-banner", role: "alert", "data-testid": "server-banner" },
    h("strong", {}, "The server cannot be reached."),
    " Your edits stay on this page. ",
    countdown,
    retry,
  );
  document.body.appendChild(banner);
}

function schedule(): void {
  const wait = RETRY_MS[Math.min(attempt, RETRY_MS.length - 1)]!;
  attempt++;
  const due = Date.now() + wait;
  const tell = () => {
    if (countdown) countdown.textContent = `Trying again in ${Math.max(1, Math.ceil((due - Date.now()) / 1000))} s… `;
  };
  tell();
  if (ticker !== undefined) window.clearInterval(ticker);
  ticker = window.setInterval(tell, 500);
  timer = window.setTimeout(() => void probe(), wait);
}

async function probe(): Promise<void> {
  if (probing || !down) return;
  probing = true;
  if (timer !== undefined) window.clearTimeout(timer);
  if (countdown) countdown.textContent = "Trying… ";
  try {
    await checkServer();
  } finally {
    probing = false;
  }
  if (down) schedule();
}

window.addEventListener("offline", () => serverUnreachable());
window.addEventListener("online", () => void probe());
