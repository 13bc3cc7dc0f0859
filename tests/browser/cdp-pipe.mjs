// A headless Chromium driven over its DevTools pipe, with no more of the
// protocol switched on than a test asks for. Playwright switches on network
// tracking for every page, and with it Chromium copies each piece of a
// response the page receives on the page's own thread: during a burst on the
// job stream that alone made tasks of 50–120 ms that an operator's browser
// never has. Timing tests of the page's own work run here instead.
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { CHROMIUM, CHROMIUM_SWITCHES } from "./harness.mjs";

export async function launchPipeBrowser({ width = 1280, height = 860 } = {}) {
  const profile = mkdtempSync(join(tmpdir(), "webui-chromium-pipe-"));
  const proc = spawn(
    CHROMIUM,
    [
      "--headless",
      ...CHROMIUM_SWITCHES,
      `--window-size=${width},${height}`,
      "--remote-debugging-pipe",
      `--user-data-dir=${profile}`,
      "about:blank",
    ],
    // Chromium reads commands from descriptor 3 and answers on 4, each
    // message ended by a NUL. A process group of its own, so that closing
    // ends its helper processes too.
    { stdio: ["ignore", "ignore", "ignore", "pipe", "pipe"], detached: true },
  );
  const exited = new Promise((resolve) => proc.on("exit", resolve));
  const waiting = new Map();
  const listeners = new Set();
  let nextId = 0;
  let pending = "";
  proc.stdio[4].setEncoding("utf8");
  proc.stdio[4].on("data", (text) => {
    pending += text;
    for (let end; (end = pending.indexOf("\0")) >= 0; ) {
      const msg = JSON.parse(pending.slice(0, end));
      pending = pending.slice(end + 1);
      const w = msg.id !== undefined ? waiting.get(msg.id) : undefined;
      if (w) {
        waiting.delete(msg.id);
        if (msg.error) w.reject(new Error(`${w.method}: ${msg.error.message}`));
        else w.resolve(msg.result);
      } else {
        for (const fn of listeners) fn(msg);
      }
    }
  });
  exited.then(() => {
    for (const w of waiting.values()) w.reject(new Error(`${w.method}: the browser exited`));
    waiting.clear();
  });

  const send = (method, params = {}, sessionId = undefined) =>
    new Promise((resolve, reject) => {
      const id = ++nextId;
      waiting.set(id, { resolve, reject, method });
      proc.stdio[3].write(JSON.stringify(sessionId ? { id, method, params, sessionId } : { id, method, params }) + "\0");
    });

  /** A new tab at about:blank; scripts given run in every document it loads, before the page's own. */
  const newPage = async ({ initScripts = [] } = {}) => {
    const { targetId } = await send("Target.createTarget", { url: "about:blank" });
    const { sessionId } = await send("Target.attachToTarget", { targetId, flatten: true });
    await send("Page.enable", {}, sessionId);
    for (const source of initScripts) await send("Page.addScriptToEvaluateOnNewDocument", { source }, sessionId);
    const evaluate = async (expression) => {
      const r = await send("Runtime.evaluate", { expression, awaitPromise: true, returnByValue: true }, sessionId);
      if (r.exceptionDetails) throw new Error(`in the page: ${r.exceptionDetails.exception?.description ?? r.exceptionDetails.text}`);
      return r.result.value;
    };
    const goto = async (url) => {
      const loaded = new Promise((resolve) => {
        const fn = (msg) => {
          if (msg.sessionId === sessionId && msg.method === "Page.loadEventFired") {
            listeners.delete(fn);
            resolve();
          }
        };
        listeners.add(fn);
      });
      await send("Page.navigate", { url }, sessionId);
      await loaded;
    };
    /** Types one key, as a keyboard would: down with its text, then up. */
    const key = async (k) => {
      await send("Input.dispatchKeyEvent", { type: "keyDown", key: k, text: k }, sessionId);
      await send("Input.dispatchKeyEvent", { type: "keyUp", key: k }, sessionId);
    };
    /** Bytes of the page's script heap in use, after a full collection. */
    const memory = async () => {
      await send("HeapProfiler.collectGarbage", {}, sessionId);
      return (await send("Runtime.getHeapUsage", {}, sessionId)).usedSize;
    };
    const close = () => send("Target.closeTarget", { targetId });
    return { evaluate, goto, key, memory, close, send: (m, p = {}) => send(m, p, sessionId) };
  };

  /** Records a trace of the given categories while fn runs; returns fn's result and the trace's events. */
  const traced = async (categories, fn) => {
    const events = [];
    let complete;
    const done = new Promise((resolve) => (complete = resolve));
    const onTrace = (msg) => {
      if (msg.method === "Tracing.dataCollected") events.push(...msg.params.value);
      else if (msg.method === "Tracing.tracingComplete") complete();
    };
    listeners.add(onTrace);
    await send("Tracing.start", { categories, transferMode: "ReportEvents" });
    let result;
    try {
      result = await fn();
    } finally {
      await send("Tracing.end");
      await done;
      listeners.delete(onTrace);
    }
    return { result, events };
  };

  const close = async () => {
    try {
      process.kill(-proc.pid, "SIGKILL");
    } catch {
      // Gone already.
    }
    await exited;
    // A helper may still be writing its last files as it is killed.
    rmSync(profile, { recursive: true, force: true, maxRetries: 10 });
  };
  /** Seconds of processor time each of the browser's processes has used, by process id and type. */
  const processTimes = async () =>
    (await send("SystemInfo.getProcessInfo")).processInfo.map((p) => ({ id: p.id, type: p.type, cpu: p.cpuTime }));
  return { newPage, traced, processTimes, close };
}

/**
 * The name of the performance mark by which a traced page names its own
 * renderer: the browser runs its own pages (the omnibox popup and other
 * built-in pages) in renderers too, and one of them may run more and longer
 * tasks than the page. Set it in the page while the trace runs, with the
 * "blink.user_timing" category traced.
 */
export const PAGE_MARK = "traced-page";

/**
 * The processor time of each task of the main thread of the page that set
 * PAGE_MARK, in a trace with the "toplevel" and "blink.user_timing"
 * categories, in milliseconds, in order.
 */
export function mainThreadTaskTimes(events) {
  const mark = events.find((e) => e.name === PAGE_MARK && e.cat === "blink.user_timing");
  if (!mark) throw new Error(`no "${PAGE_MARK}" mark in the trace: trace blink.user_timing and mark the page`);
  const busiest = events.filter((e) => e.ph === "X" && e.name === "ThreadControllerImpl::RunTask" && e.pid === mark.pid && e.tid === mark.tid);
  // A task may run a nested one; only the outermost counts.
  busiest.sort((a, b) => a.ts - b.ts || b.dur - a.dur);
  const out = [];
  let end = -Infinity;
  for (const e of busiest) {
    if (e.ts < end) continue;
    end = e.ts + e.dur;
    out.push({ at: e.ts, wall: e.dur / 1000, cpu: (e.tdur ?? e.dur) / 1000 });
  }
  return out;
}
