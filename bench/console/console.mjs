// Driven over the DevTools pipe (no network tracking, which would cost the
// page's thread a copy of every piece of the job stream).
import { readFileSync, writeFileSync } from "node:fs";
import { loadavg } from "node:os";
import { launchPipeBrowser, mainThreadTaskTimes, PAGE_MARK } from "../../tests/browser/cdp-pipe.mjs";
import { startServer } from "../../tests/browser/harness.mjs";

const ROUNDS = Number(process.env.ROUNDS ?? 3);
const BURST = Number(process.env.BURST ?? 200_000);
const KEPT = Number(process.env.KEPT ?? 1_000_000);
const BASE = "http://127.0.0.1:3334";

// Prints the lines as fast as it can, then notes when the last one was written.
const program = (n) => `#!/bin/sh
awk 'BEGIN { for (i = 1; i <= ${n}; i++) {
  if (i % 1000 == 0) printf "\\033[32mline %d of the burst: a thousand more\\033[0m\\n", i;
  else printf "line %d of the burst, with some text to give it a usual length\\n", i }
  fflush() }'
date +%s%3N > "$(dirname "$0")/burst-end"
`;

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const panel = `document.querySelector(".console-panel:not([hidden])")`;

async function waitFor(page, expr, what, ms = 600_000) {
  const deadline = Date.now() + ms;
  while (!(await page.evaluate(expr))) {
    if (Date.now() > deadline) throw new Error(`waited for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// In the page: the wall time at which the burst's last line was first drawn,
// every long task, and for each key typed the time from its event to the
// frame after the field changed.
const probe = `
window.bench = { longTasks: [], echoes: [], shownAt: 0 };
new PerformanceObserver((l) => { for (const e of l.getEntries()) window.bench.longTasks.push(e.duration); }).observe({ type: "longtask" });
document.addEventListener("keydown", (e) => {
  const t0 = e.timeStamp;
  requestAnimationFrame(() => window.bench.echoes.push(performance.now() - t0));
}, true);
`;

async function burstRound(pipe, server) {
  writeFileSync(server.path("vantrel"), program(BURST), { mode: 0o755 });
  const page = await pipe.newPage({ initScripts: [probe] });
  await page.goto(`${BASE}/#/run`);
  await waitFor(page, `!!document.querySelector("[data-testid=run]")`, "the Run view");
  await new Promise((r) => setTimeout(r, 1000));
  const lastLine = `line ${BURST} of the burst`;
  // Watches every frame for the last line, in the page, so polling from here adds nothing.
  await page.evaluate(`(() => { const look = () => {
    const p = ${panel};
    if (p && [...p.querySelectorAll(".console-output .line")].some((l) => l.textContent.startsWith(${JSON.stringify(lastLine)}))) { window.bench.shownAt = Date.now(); return; }
    requestAnimationFrame(look); }; requestAnimationFrame(look); })()`);
  const before = await pipe.processTimes();
  const { result: keys, events } = await pipe.traced("toplevel,blink.user_timing", async () => {
    await page.evaluate(`performance.mark(${JSON.stringify(PAGE_MARK)}); document.querySelector("[data-testid=run]").click()`);
    await waitFor(page, `(${panel}?.querySelector("[data-testid=console-lines]")?.textContent ?? "") !== "0 lines"`, "the first lines");
    // Keys typed into the argument field while the lines pour in.
    await page.evaluate(`document.querySelector("[data-testid=arg-input]").focus()`);
    let typed = 0;
    while (typed < 10 && !(await page.evaluate("window.bench.shownAt > 0"))) {
      await page.key("x");
      typed++;
      await new Promise((r) => setTimeout(r, 100));
    }
    await waitFor(page, "window.bench.shownAt > 0", "the last line on screen");
    return typed;
  });
  // Every process of the browser: the page's script is only part of what
  // a burst costs it.
  const byType = {};
  for (const p of await pipe.processTimes()) {
    const was = before.find((q) => q.id === p.id)?.cpu ?? 0;
    byType[p.type] = (byType[p.type] ?? 0) + p.cpu - was;
  }
  const endAt = Number(readFileSync(server.path("burst-end"), "utf8"));
  const b = await page.evaluate("window.bench");
  // When the server had relayed the last line: the job's end, which it
  // records once the child's output is all read and published.
  const serverEnd = await page.evaluate(`fetch("/api/jobs").then((r) => r.json()).then((jobs) => Math.max(...jobs.map((j) => j.ended ?? 0)))`);
  const tasks = mainThreadTaskTimes(events);
  await page.close();
  return {
    endToShown: b.shownAt - endAt,
    serverEndToShown: b.shownAt - serverEnd,
    longestWall: Math.max(0, ...b.longTasks),
    longestCpu: Math.max(0, ...tasks.map((t) => t.cpu)),
    // The page's own processor time over the whole burst: when the end is
    // shown much later than this, the page was waiting for a core.
    pageCpu: tasks.reduce((sum, t) => sum + t.cpu, 0),
    over50: b.longTasks.length,
    echo: Math.max(0, ...b.echoes),
    keys,
    browserCpu: Object.entries(byType).map(([t, s]) => `${t} ${s.toFixed(2)} s`).join(", "),
  };
}

async function memoryRound(pipe, server) {
  writeFileSync(server.path("vantrel"), program(KEPT), { mode: 0o755 });
  const page = await pipe.newPage();
  await page.goto(`${BASE}/#/run`);
  await waitFor(page, `!!document.querySelector("[data-testid=run]")`, "the Run view");
  await page.evaluate(`document.querySelector("[data-testid=run]").click()`);
  await waitFor(page, `/Finished/.test(${panel}?.querySelector("[data-testid=console-status]")?.textContent ?? "")`, "the end of the run");
  const count = await page.evaluate(`${panel}.querySelector("[data-testid=console-lines]").textContent`);
  const heap = await page.memory();
  await page.close();
  return { count, heapMiB: heap / 1048576 };
}

const server = await startServer();
const pipe = await launchPipeBrowser();
try {
  const rounds = [];
  for (let i = 0; i < ROUNDS; i++) {
    const r = await burstRound(pipe, server);
    rounds.push(r);
    console.log(`burst round ${i + 1}: end shown ${r.endToShown} ms after the program's last line, ${r.serverEndToShown} ms after the server's; longest task ${r.longestWall.toFixed(0)} ms wall, ${r.longestCpu.toFixed(0)} ms cpu; page's processor time ${r.pageCpu.toFixed(0)} ms; ${r.over50} tasks over 50 ms; slowest echo of ${r.keys} keys ${r.echo.toFixed(0)} ms; the browser's processes: ${r.browserCpu}; load ${loadavg()[0].toFixed(1)}`);
  }
  const mem = [];
  for (let i = 0; i < ROUNDS; i++) {
    const m = await memoryRound(pipe, server);
    mem.push(m.heapMiB);
    console.log(`memory round ${i + 1}: ${m.count}, JS heap ${m.heapMiB.toFixed(1)} MiB after a collection; load ${loadavg()[0].toFixed(1)}`);
  }
  const med = (k) => median(rounds.map((r) => r[k]));
  console.log(`medians of ${ROUNDS}: end of ${BURST} lines shown ${med("serverEndToShown")} ms after the server's last line (target 1000), ${med("endToShown")} ms after the program's; longest task ${med("longestWall").toFixed(0)} ms wall / ${med("longestCpu").toFixed(0)} ms cpu (target 50); slowest key echo ${med("echo").toFixed(0)} ms (target 100); ${KEPT} lines kept in ${median(mem).toFixed(1)} MiB of JS heap (target 150 MB)`);
} finally {
  await pipe.close();
  await server.cleanup();
}
