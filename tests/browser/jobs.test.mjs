import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { BASE, openPage, screenshot, serverAndBrowser, setArgs, textMatches, until } from "./harness.mjs";

describe("Jobs in the Run view", () => {
  let server;
  let browser;
  serverAndBrowser({ files: { "devices.json": JSON.stringify([{ host: "rp-bench.local", user: "root" }]) } }, (s, b) => {
    server = s;
    browser = b;
  });

  const activePanel = (page) => page.locator(".console-panel:not([hidden])");
  const jobRow = (page, state) => page.locator(`[data-testid=job][data-state=${state}]`);

  async function stopAll(page) {
    const jobs = await (await page.request.get(`${BASE}/api/jobs`)).json();
    await Promise.all(jobs.filter((j) => j.state === "running").map((j) => page.request.post(`${BASE}/api/jobs/${j.id}/stop`)));
  }

  test("a reload finds the running job again, and Stop ends it with the signal shown", async () => {
    const page = await openPage(browser.context, "/#/run");
    await setArgs(page, ["--duration", "60", "--no-plot"]);
    await page.getByTestId("run").click();
    await textMatches(activePanel(page).getByTestId("console-output"), /t=\s+\d+\.\d s/);
    await textMatches(page.getByTestId("jobs-count"), /^1 job running$/);

    await page.reload();
    // The console comes back by itself, with what was written before the reload and what follows.
    const output = activePanel(page).getByTestId("console-output");
    await textMatches(output, /^> \[\.\/vantrel --duration 60 --no-plot\].*vantrel demo/s);
    const seen = (await output.textContent()).match(/t=\s+\d+\.\d s/g)?.length ?? 0;
    await until(async () => ((await output.textContent()).match(/t=\s+\d+\.\d s/g)?.length ?? 0) > seen, "live lines after the reload");
    assert.equal(await jobRow(page, "running").count(), 1);
    await textMatches(page.getByTestId("jobs-count"), /^1 job running$/);
    // The running job's line count follows its output without a reload.
    const lineCount = async () => Number((await jobRow(page, "running").getByTestId("job-lines").textContent()).split(" ")[0]);
    const counted = await lineCount();
    await until(async () => (await lineCount()) > counted, "the job's line count moves");
    await screenshot(page, "jobs");

    const row = jobRow(page, "running");
    await row.getByTestId("job-stop").click();
    // One wording of how it ended: in its row and in its console.
    const ended = page.locator("[data-testid=job][data-state=ended]").first();
    await textMatches(ended.getByTestId("job-end"), /^Stopped by SIGINT: Process finished successfully$/);
    await until(async () => (await activePanel(page).getByTestId("console-status").getAttribute("data-state")) === "success", "the console's end");
    assert.equal(await activePanel(page).getByTestId("console-status").textContent(), "Stopped by SIGINT: Process finished successfully");
    assert.equal(await ended.getByTestId("job-state").textContent(), "stopped by SIGINT");
    assert.equal(await page.getByTestId("job-note").count(), 0, "no second note that says it again");
    assert.match(await output.textContent(), /Interrupted.*Measurement complete/s);
    await textMatches(page.getByTestId("jobs-count"), /No jobs running/);
    // The job's log holds the whole run and is drawn like its console:
    // colours, and no escape code shown as text.
    await ended.getByTestId("job-log").click();
    const dialog = page.getByTestId("log-dialog");
    const logOut = dialog.getByTestId("log-output");
    await textMatches(dialog.getByTestId("log-status"), /^\d+ lines$/);
    await logOut.evaluate((el) => (el.scrollTop = 0));
    await textMatches(logOut, /^> \[\.\/vantrel --duration 60 --no-plot\]/);
    const head = await logOut.textContent();
    assert.doesNotMatch(head, /\x1b|\u241b|\[\d+(;\d+)*m/, "no raw escape codes");
    assert.ok((await logOut.locator("span[style*=color]").count()) > 0, "coloured spans");
    await logOut.evaluate((el) => (el.scrollTop = el.scrollHeight));
    await textMatches(logOut, /Measurement complete.*Process finished successfully$/s);
    assert.equal(await logOut.locator(".line.final.ok").count(), 1);
    const raw = await (await page.request.get(BASE + (await dialog.getByTestId("log-raw").getAttribute("href")))).text();
    assert.match(raw, /^> \[\.\/vantrel --duration 60 --no-plot\]\n/);
    assert.match(raw, /\x1b\[/, "the raw log keeps the codes");
    await dialog.getByRole("button", { name: "Close" }).click();
    await dialog.waitFor({ state: "detached" });

    // The session it recorded opens in the Data view.
    const link = ended.getByTestId("job-session");
    const name = await link.textContent();
    assert.match(name, /^\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d$/);
    await link.click();
    await page.getByRole("heading", { name: "Data", exact: true }).waitFor();
    await until(async () => (await page.getByTestId("session").count()) === 1, "the one session shown");
    assert.equal(await page.getByTestId("session").getAttribute("data-session"), name);
    assert.equal(await page.getByTestId("session-search").inputValue(), name);
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test("eight consoles stream at once while a board check answers at once", async () => {
    const page = await openPage(browser.context, "/#/run");
    await setArgs(page, ["--duration", "40", "--no-plot"]);
    for (let i = 0; i < 8; i++) {
      await until(async () => !(await page.getByTestId("run").isDisabled()), "run button enabled");
      await page.getByTestId("run").click();
    }
    await until(async () => (await page.locator(".console-tab[data-state=running]").count()) === 8, "eight live consoles");
    await textMatches(page.getByTestId("jobs-count"), /^8 jobs running$/);
    for (const tab of await page.getByRole("tab").all()) {
      await tab.click();
      await textMatches(activePanel(page).getByTestId("console-output"), /t=\s+\d+\.\d s/);
    }

    await page.goto(`${BASE}/#/boards`);
    const board = page.locator('[data-testid=board-row][data-host="rp-bench.local"]');
    await board.getByTestId("check").waitFor();
    const t0 = Date.now();
    await board.getByTestId("check").click();
    await textMatches(board.locator("xpath=following-sibling::tr[1]"), /Check at/);
    const took = Date.now() - t0;
    // A check queued behind the streams would wait for a console to end
    // (40 s); a few seconds are a loaded machine's doing.
    assert.ok(took < 10000, `check took ${took} ms with eight consoles live`);
    await stopAll(page);
    await page.close();
  });

  test("a job that ends while the tab is hidden raises a notification; on a phone the new console scrolls into view", async () => {
    const page = await browser.context.newPage();
    page.errors = [];
    page.on("pageerror", (e) => page.errors.push(e.message));
    // A stand-in for the browser's notifications, and a tab in the background.
    await page.addInitScript(() => {
      window.__notes = [];
      window.Notification = class {
        static permission = "granted";
        static requestPermission() {
          return Promise.resolve("granted");
        }
        constructor(title, options) {
          window.__notes.push({ title, body: options?.body });
        }
      };
      Object.defineProperty(document, "hidden", { get: () => window.__hidden === true });
    });
    await page.setViewportSize({ width: 390, height: 800 });
    await page.goto(`${BASE}/#/run`);
    await setArgs(page, ["--duration", "2", "--no-plot"]);
    await page.getByTestId("run").click();
    await until(
      () => page.locator(".consoles-panel").evaluate((el) => Math.abs(el.getBoundingClientRect().top) < 80),
      "consoles panel scrolled to the top of a phone screen",
    );
    await page.evaluate(() => (window.__hidden = true));
    const notes = await until(() => page.evaluate(() => (window.__notes.length > 0 ? window.__notes : null)), "a notification");
    assert.equal(notes.length, 1);
    assert.match(notes[0].title, /^Job \d+ \(vantrel\) ended$/);
    assert.equal(notes[0].body, "Process finished successfully");
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test("a start the server never got says so, and the common chips do not repeat an option", async () => {
    const page = await openPage(browser.context, "/#/run");
    await setArgs(page, ["--duration", "5"]);
    await page.getByRole("button", { name: "+ --duration 10" }).click();
    await page.getByRole("button", { name: "+ --fail" }).click();
    await page.getByRole("button", { name: "+ --fail" }).click();
    assert.equal(await page.getByTestId("cmd-preview").textContent(), "./vantrel --duration 10 --fail");

    await server.stop();
    try {
      const tabs = await page.getByRole("tab").count();
      await page.getByTestId("run").click();
      const said = await textMatches(page.getByTestId("start-note"), /^Not started: the server cannot be reached/);
      assert.equal((said.match(/cannot be reached/gi) ?? []).length, 1, `said once: ${said}`);
      assert.equal(await page.getByRole("tab").count(), tabs, "no console for a run that never started");
      await textMatches(page.getByTestId("jobs-stream"), /Reconnecting/);
    } finally {
      await server.start();
    }
    await textMatches(page.getByTestId("jobs-stream"), /^Live$/);
    // Once the server answers, the note on it goes.
    await page.getByTestId("start-note").waitFor({ state: "hidden" });
    await page.close();
  });

  test("console tabs: named by their arguments in the jobs' order, elapsed from the job's own times, a Stop of their own", async () => {
    const page = await openPage(browser.context, "/#/run");
    await setArgs(page, ["--duration", "2", "--no-plot"]);
    await page.getByTestId("run").click();
    await textMatches(activePanel(page).getByTestId("console-status"), /Finished/);
    await textMatches(activePanel(page).getByTestId("console-elapsed"), /^0:0[23]$/);
    // The console can say so a moment before the Jobs list does: the newest row, once ended.
    const newest = page.locator("[data-testid=job]").first();
    await until(async () => (await newest.getAttribute("data-state")) === "ended", "the job's row ended");
    const first = Number(await newest.getAttribute("data-job-id"));
    await setArgs(page, ["--duration", "60", "--no-plot"]);
    await page.getByTestId("run").click();
    await textMatches(page.getByTestId("jobs-count"), /^1 job running$/);
    await page.waitForTimeout(3000);

    await page.reload();
    // The running job's console comes back by itself, its clock where the job's is.
    const tabs = page.getByRole("tab");
    await until(async () => (await tabs.count()) === 1, "the running job's console");
    const elapsed = Number((await activePanel(page).getByTestId("console-elapsed").textContent()).split(":")[1]);
    assert.ok(elapsed >= 3, `elapsed ${elapsed} s after a reload`);
    // The ended job's console opens before it, in the jobs' order; asking again only brings it to the front.
    await page.locator(`[data-testid=job][data-job-id="${first}"]`).getByTestId("job-output").click();
    await until(async () => (await tabs.count()) === 2, "the first job's console");
    assert.deepEqual(await tabs.allTextContents(), [`--duration 2 --no-plot · job ${first}`, `--duration 60 --no-plot · job ${first + 1}`]);
    await tabs.nth(1).click();
    await page.locator(`[data-testid=job][data-job-id="${first}"]`).getByTestId("job-output").click();
    assert.equal(await tabs.count(), 2);
    assert.equal(await tabs.nth(0).getAttribute("aria-selected"), "true");
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("role")), "tab");

    await tabs.nth(1).click();
    await activePanel(page).getByTestId("console-stop").click();
    await until(async () => (await activePanel(page).getByTestId("console-status").getAttribute("data-state")) === "success", "the console's end");
    assert.equal(await activePanel(page).getByTestId("console-status").textContent(), "Stopped by SIGINT: Process finished successfully");
    await textMatches(page.locator(`[data-testid=job][data-job-id="${first + 1}"]`).getByTestId("job-end"), /^Stopped by SIGINT: Process finished successfully$/);
    assert.ok(await activePanel(page).getByTestId("console-stop").isHidden());
    await page.close();
  });

  test("Run again fills the form with a job's arguments or starts it after a confirm, also from the Activity view", async () => {
    const page = await openPage(browser.context, "/#/run");
    const jobsNow = async () => (await (await page.request.get(`${BASE}/api/jobs`)).json()).filter((j) => j.kind === "run");
    const args = ["--duration", "1", "--no-plot", "--rate", "20"];
    await setArgs(page, args);
    await page.getByTestId("run").click();
    const before = await until(async () => {
      const jobs = await jobsNow();
      return jobs.some((j) => j.state === "ended" && j.argv.join(" ") === `./vantrel ${args.join(" ")}`) ? jobs : null;
    }, "the first run's end");
    const first = Math.max(...before.map((j) => j.id));
    const row = page.locator(`[data-testid=job][data-job-id="${first}"]`);
    await row.waitFor();
    await setArgs(page, ["--fail"]);

    // Cancel does nothing; Fill puts the job's arguments in the form, focus on the first.
    await row.getByTestId("job-again").click();
    const dialog = page.getByTestId("again-dialog");
    await textMatches(dialog, /\.\/vantrel --duration 1 --no-plot --rate 20/);
    await dialog.getByRole("button", { name: "Cancel" }).click();
    await dialog.waitFor({ state: "detached" });
    assert.equal(await page.getByTestId("cmd-preview").textContent(), "./vantrel --fail");
    await row.getByTestId("job-again").click();
    await dialog.getByTestId("again-fill").click();
    const shown = () => page.getByTestId("arg-input").evaluateAll((els) => els.map((e) => e.value));
    await until(async () => JSON.stringify(await shown()) === JSON.stringify(args), "the job's arguments in the form");
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("aria-label")), "Argument 1");
    await textMatches(page.getByTestId("again-note"), new RegExp(`job #${first}`));
    assert.equal((await jobsNow()).length, before.length, "filling the form starts nothing");

    // Run now starts it at once, with its console.
    await row.getByTestId("job-again").click();
    await dialog.getByTestId("again-start").click();
    const second = await until(async () => (await jobsNow()).find((j) => j.id > first)?.id, "the run started again");
    assert.deepEqual((await jobsNow()).find((j) => j.id === second).argv, ["./vantrel", ...args]);
    await until(async () => (await page.getByRole("tab").allTextContents()).some((t) => t.endsWith(`job ${second}`)), "its console");

    // The Activity view offers it for a recorded run, and asks in the Run view.
    await page.goto(`${BASE}/#/activity`);
    const entry = page.locator(`[data-testid=activity-entry][data-action=run]`).filter({ has: page.getByRole("link", { name: `job #${second}`, exact: true }) });
    await entry.getByTestId("activity-again").click();
    await page.getByRole("heading", { name: "Run the measurement program" }).waitFor();
    await page.getByTestId("again-dialog").getByTestId("again-start").click();
    await until(async () => (await jobsNow()).some((j) => j.id > second), "the run started from the Activity view");
    await stopAll(page);
    assert.deepEqual(page.errors, []);
    await page.close();
  });
});
