// A console under a flood of output, and Copy of all of it over plain http.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { copyFileSync, writeFileSync } from "node:fs";
import { cpus, loadavg } from "node:os";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { launchPipeBrowser, mainThreadTaskTimes, PAGE_MARK } from "./cdp-pipe.mjs";
import { BASE, launchBrowser, root, screenshot, serverAndBrowser, startServer, textMatches, until } from "./harness.mjs";

// Plain http on an address other than loopback is not a secure context, as
// on a lab network: the asynchronous clipboard does not exist there. The
// address lives only in the test's private network namespace.
const LAN = "10.77.0.1";
const LAN_BASE = `http://${LAN}:3334`;

const LINES = 200_000;
// A burst as fast as the program can write, with a coloured line now and then.
const burst = `#!/bin/sh
awk 'BEGIN { for (i = 1; i <= ${LINES}; i++) {
  if (i % 1000 == 0) printf "\\033[32mline %d of the burst: a thousand more\\033[0m\\n", i;
  else printf "line %d of the burst, with some text to give it a usual length\\n", i } }'
`;

describe("Console under a burst of output", () => {
  let server;
  let browser;
  before(async () => {
    try {
      execFileSync("ip", ["addr", "add", `${LAN}/32`, "dev", "lo"], { stdio: "ignore" });
    } catch {
      // Already there from an earlier file in the same namespace.
    }
    server = await startServer();
    browser = await launchBrowser();
    await browser.context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: BASE });
  });
  after(async () => {
    await browser?.close();
    await server?.cleanup();
  });

  // The burst outruns the page's reading of the shared job stream by far more
  // than the job's kept window: the console reads the lines it missed from
  // the job's log, so every line is there, once and in order.

  test("200,000 lines: every one in order, a bounded page, and Copy of all of them on plain http", async () => {
    writeFileSync(server.path("vantrel"), burst, { mode: 0o755 });
    try {
      const page = await browser.context.newPage();
      page.errors = [];
      page.on("pageerror", (e) => page.errors.push(e.message));
      await page.goto(`${LAN_BASE}/#/run`);
      assert.equal(await page.evaluate(() => window.isSecureContext), false, "plain http on a LAN address");
      await page.getByTestId("run").waitFor();
      // Settle: whatever the first load cost is not the burst's.
      await page.waitForTimeout(500);

      const t0 = Date.now();
      await page.getByTestId("run").click();
      const panel = page.locator(".console-panel:not([hidden])");
      // While it runs, the count tells of the lines the window has reached:
      // the newest line drawn is the line of that number.
      const samples = await page.evaluate(async () => {
        const seen = [];
        for (let i = 0; i < 400 && seen.length < 8; i++) {
          await new Promise((r) => setTimeout(r, 25));
          const p = document.querySelector(".console-panel:not([hidden])");
          const last = p?.querySelector(".console-output .line:last-child")?.textContent ?? "";
          const m = /^line (\d+) of the burst/.exec(last);
          if (m) seen.push([Number(m[1]), p.querySelector("[data-testid=console-lines]").textContent]);
        }
        return seen;
      });
      assert.ok(samples.length > 0, "lines seen during the burst");
      for (const [n, count] of samples) assert.equal(count, `${n} lines`, `count while line ${n} was the newest drawn`);
      await textMatches(panel.getByTestId("console-status"), /Finished successfully/, 300_000);
      await textMatches(panel.getByTestId("console-lines"), new RegExp(`^${LINES} lines$`));
      await until(() => panel.getByTestId("console-output").evaluate((el) => el.scrollTop + el.clientHeight >= el.scrollHeight - 8), "view at the end");
      console.log(`# burst of ${LINES} lines in ${((Date.now() - t0) / 1000).toFixed(1)} s`);

      const output = panel.getByTestId("console-output");
      assert.ok((await output.locator(".line").count()) <= 100, "only the rows in view are elements");
      await textMatches(output.locator(".line").last(), /^Process finished successfully$/);
      assert.equal(await output.locator(".line", { hasText: `line ${LINES} of the burst` }).count(), 1);
      assert.ok(await panel.locator(".console-trimmed").isHidden(), "nothing let go");
      // Every line is still there to scroll back to, coloured where it was.
      await output.evaluate((el) => (el.scrollTop = 0));
      await textMatches(output.locator(".line").first(), /^> \[\.\/vantrel/);
      await output.evaluate((el) => (el.scrollTop = el.scrollHeight / 2));
      await until(async () => (await output.locator(".line").allTextContents()).some((t) => /^line 10\d{4} of the burst/.test(t)), "the middle of the output");
      await output.evaluate((el) => (el.scrollTop = el.scrollHeight));

      for (const [width, height] of [[1280, 800], [390, 844]]) {
        await page.setViewportSize({ width, height });
        await screenshot(page, `console-burst-${width}`);
      }
      await page.setViewportSize({ width: 1280, height: 860 });

      // Copy: timed in the page from the click to the button's answer.
      const copy = panel.getByRole("button", { name: "Copy" });
      const ms = await copy.evaluate(async (btn) => {
        const t = performance.now();
        btn.click();
        while (btn.textContent === "Copy") await new Promise((r) => setTimeout(r, 5));
        return { took: performance.now() - t, said: btn.textContent };
      });
      // Wall time: on a machine with more runnable processes than cores the
      // bound stretches by that ratio.
      const copyBound = 1000 * Math.max(1, loadavg()[0] / cpus().length);
      console.log(`# copy of ${LINES} lines over plain http: ${ms.took.toFixed(0)} ms; load average ${loadavg()[0].toFixed(1)}, bound ${copyBound.toFixed(0)} ms`);
      assert.equal(ms.said, "Copied");
      assert.ok(ms.took < copyBound, `copy took ${ms.took.toFixed(0)} ms`);

      // Read the clipboard back from a page where reading is allowed.
      const reader = await browser.context.newPage();
      await reader.goto(`${BASE}/favicon.svg`);
      const text = await reader.evaluate(() => navigator.clipboard.readText());
      const lines = text.split("\n");
      assert.equal(lines[0], "> [./vantrel --duration 10]");
      assert.equal(lines[1000], "line 1000 of the burst: a thousand more", "colours stripped");
      for (let i = 1; i <= LINES; i++) {
        const want = i % 1000 === 0 ? `line ${i} of the burst: a thousand more` : `line ${i} of the burst, with some text to give it a usual length`;
        if (lines[i] !== want) assert.fail(`line ${i} of the copy is ${JSON.stringify(lines[i])}`);
      }
      assert.equal(lines[LINES + 1], "Process finished successfully");
      assert.equal(lines.length, LINES + 3, "the echo, the lines, the end and a last line feed");
      await reader.close();
      assert.deepEqual(page.errors, []);
      await page.close();
    } finally {
      copyFileSync(join(root, "demo", "vantrel"), server.path("vantrel"));
    }
  });

  // A task is judged by the processor time the page's thread spent in it.
  // Its wall time here also holds the thread's waits for one of this
  // machine's two cores, which the program and the server (on another
  // machine in a lab) and the browser's own compositor and network process
  // take during the burst. The browser is driven over its DevTools pipe,
  // without the network tracking that Playwright switches on and that costs
  // the page's thread a copy of every piece of the job stream.
  test("the burst keeps the page's own work in tasks of under 100 ms", async () => {
    writeFileSync(server.path("vantrel"), burst, { mode: 0o755 });
    const pipe = await launchPipeBrowser();
    try {
      const page = await pipe.newPage({
        initScripts: [
          `window.longTasks = []; new PerformanceObserver((l) => { for (const e of l.getEntries()) window.longTasks.push(Math.round(e.duration)); }).observe({ type: "longtask" });`,
        ],
      });
      await page.goto(`${LAN_BASE}/#/run`);
      const panel = `document.querySelector(".console-panel:not([hidden])")`;
      const waitFor = async (expr, what) => {
        const deadline = Date.now() + 300_000;
        while (!(await page.evaluate(expr))) {
          if (Date.now() > deadline) assert.fail(`waited for ${what}`);
          await new Promise((r) => setTimeout(r, 100));
        }
      };
      await waitFor(`!!document.querySelector("[data-testid=run]")`, "the Run view");
      await new Promise((r) => setTimeout(r, 500));
      const { events } = await pipe.traced("toplevel,blink.user_timing", async () => {
        // The page's renderer, told apart from the browser's own pages.
        await page.evaluate(`performance.mark(${JSON.stringify(PAGE_MARK)}); document.querySelector("[data-testid=run]").click()`);
        await waitFor(`/Finished successfully/.test(${panel}?.querySelector("[data-testid=console-status]")?.textContent ?? "")`, "the end of the run");
      });
      assert.equal(await page.evaluate(`${panel}.querySelector("[data-testid=console-lines]").textContent`), `${LINES} lines`);
      const tasks = mainThreadTaskTimes(events);
      assert.ok(tasks.length > 100, `the trace holds the page's tasks (${tasks.length})`);
      const worst = tasks.reduce((w, t) => (t.cpu > w.cpu ? t : w));
      const wall = await page.evaluate("window.longTasks");
      console.log(`# burst: ${tasks.length} tasks, the longest ${worst.cpu.toFixed(0)} ms of processor time (${worst.wall.toFixed(0)} ms wall); long tasks by wall time: ${JSON.stringify(wall)}; load average ${loadavg()[0].toFixed(1)}`);
      assert.ok(worst.cpu <= 100, `a task of ${worst.cpu.toFixed(0)} ms of processor time`);
    } finally {
      await pipe.close();
      copyFileSync(join(root, "demo", "vantrel"), server.path("vantrel"));
    }
  });
});

describe("Console tabs", () => {
  let server;
  let browser;
  serverAndBrowser({}, (s, b) => {
    server = s;
    browser = b;
  });

  test("output that looks like markup is shown as it was written, coloured or not", async () => {
    const lines = [
      "<b>not bold</b> & <img src=x onerror=alert(1)>",
      'quotes " and \' and &amp; stay',
      "",
      "\x1b[31mred <i>x</i> &\x1b[0m plain <u>",
      "partial\roverwritten <s>",
    ];
    writeFileSync(server.path("vantrel"), `#!/bin/sh\nprintf '%s\\n' ${lines.map((l) => `'${l.replaceAll("'", "'\\''")}'`).join(" ")}\n`, { mode: 0o755 });
    try {
      const page = await browser.context.newPage();
      await page.goto(`${BASE}/#/run`);
      await page.getByTestId("run").click();
      const panel = page.locator(".console-panel:not([hidden])");
      await textMatches(panel.getByTestId("console-status"), /Finished successfully/);
      const output = panel.getByTestId("console-output");
      const shown = await output.locator(".line").evaluateAll((els) => els.map((e) => e.textContent));
      assert.deepEqual(shown.slice(1, -1), [
        "<b>not bold</b> & <img src=x onerror=alert(1)>",
        "quotes \" and ' and &amp; stay",
        "\u200b",
        "red <i>x</i> & plain <u>",
        "overwritten <s>",
      ]);
      assert.equal(await output.locator("b, img, i, u, s").count(), 0, "no elements from the program's text");
      assert.equal(await output.locator("span", { hasText: "red <i>x</i> &" }).evaluate((el) => getComputedStyle(el).color), "rgb(255, 123, 114)");
      assert.equal(await panel.getByTestId("console-lines").textContent(), `${lines.length} lines`);
      await page.close();
    } finally {
      copyFileSync(join(root, "demo", "vantrel"), server.path("vantrel"));
    }
  });

  test("find: count, next and previous over every line, a filter to matching lines with their colours, and wrapped lines that keep their room", async () => {
    // 3,000 lines: most far out of view; every 500th coloured and matching.
    writeFileSync(
      server.path("vantrel"),
      `#!/bin/sh
awk 'BEGIN { for (i = 1; i <= 3000; i++) {
  if (i % 500 == 0) printf "\\033[31mERROR %d: probe lost\\033[0m\\n", i;
  else printf "ok %d\\n", i }
  for (i = 0; i < 40; i++) printf "long-%d-0123456789abcdefghij", i; printf "\\n"; print "after the long line" }'
`,
      { mode: 0o755 },
    );
    try {
      const page = await browser.context.newPage();
      await page.setViewportSize({ width: 390, height: 844 });
      await page.goto(`${BASE}/#/run`);
      await page.getByTestId("run").click();
      const panel = page.locator(".console-panel:not([hidden])");
      await textMatches(panel.getByTestId("console-status"), /Finished successfully/);
      const output = panel.getByTestId("console-output");

      // The long line wraps onto rows of its own: shown whole, the next line below it.
      await until(() => output.locator(".line", { hasText: "after the long line" }).isVisible(), "the end in view");
      const [long, next] = await Promise.all([output.locator(".line", { hasText: "long-0-" }), output.locator(".line", { hasText: "after the long line" })].map((l) => l.evaluate((el) => {
        const r = el.getBoundingClientRect();
        return { top: r.top, bottom: r.bottom, clipped: el.scrollHeight > el.clientHeight + 1 };
      })));
      assert.ok(long.bottom - long.top > 19 * 5, `the long line takes several rows (${long.bottom - long.top} px)`);
      assert.equal(long.clipped, false, "nothing of it cut off");
      assert.ok(next.top >= long.bottom - 0.5, "the next line starts below it");

      const find = panel.getByTestId("console-find");
      await find.fill("error");
      const count = panel.getByTestId("console-find-count");
      await textMatches(count, /^6 lines$/);
      await find.press("Enter");
      await textMatches(count, /^1 of 6 lines$/);
      const current = output.locator(".line.current");
      await textMatches(current, /^ERROR 500: probe lost$/);
      assert.equal(await current.locator("mark").textContent(), "ERROR");
      assert.equal(await current.locator("span").first().evaluate((el) => getComputedStyle(el).color), "rgb(255, 123, 114)", "the match keeps its colour");
      await find.press("Shift+Enter");
      await find.press("Shift+Enter");
      await textMatches(count, /^5 of 6 lines$/);
      await textMatches(current, /^ERROR 2500/);
      await panel.getByRole("button", { name: "Next match" }).click();
      await textMatches(current, /^ERROR 3000/);

      await panel.getByTestId("console-find-regex").check();
      await find.fill("ERROR (1|2)[05]00:");
      await textMatches(count, /^4 lines$/);
      await panel.getByTestId("console-find-only").check();
      await until(async () => (await output.locator(".line").count()) === 4, "only the matching lines");
      assert.deepEqual(await output.locator(".line").allTextContents(), ["ERROR 1000: probe lost", "ERROR 1500: probe lost", "ERROR 2000: probe lost", "ERROR 2500: probe lost"]);
      assert.equal(await output.locator(".line span").first().evaluate((el) => getComputedStyle(el).color), "rgb(255, 123, 114)");

      await find.fill("ERROR (");
      await textMatches(count, /^Not a valid regular expression/);
      assert.equal(await find.getAttribute("aria-invalid"), "true");
      await find.fill("");
      await until(async () => (await output.locator(".line", { hasText: "after the long line" }).count()) === 1, "every line again");
      await page.close();
    } finally {
      copyFileSync(join(root, "demo", "vantrel"), server.path("vantrel"));
    }
  });

  test("a tab's close button is reached and used from the keyboard", async () => {
    const page = await browser.context.newPage();
    await page.goto(`${BASE}/#/run`);
    for (let i = 0; i < 2; i++) {
      await page.getByTestId("run").click();
      await until(async () => (await page.getByRole("tab").count()) === i + 1, "tab opened");
    }
    const second = page.getByRole("tab").nth(1);
    const name = await second.textContent();
    await second.focus();
    await page.keyboard.press("Tab");
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("aria-label")), `Close ${name}`);
    await page.keyboard.press("Enter");
    // It is still running: the question comes first, and is answered from the keyboard too.
    await page.getByRole("button", { name: "Close console" }).waitFor();
    await page.keyboard.press("Tab");
    await page.keyboard.press("Enter");
    await until(async () => (await page.getByRole("tab").count()) === 1, "second console closed");
    // Only the selected tab's close button is in the tab order.
    assert.deepEqual(await page.locator(".tab-close").evaluateAll((els) => els.map((e) => e.tabIndex)), [0]);
    await page.close();
  });
});
