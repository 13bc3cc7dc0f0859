// The Activity view: entries arrive as other clients act, filter by action
// and by board or job, page back to the oldest entry, link to what they
// concern, and fit a phone's width.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { BASE, openPage, post, serverAndBrowser, settled, textMatches, until } from "./harness.mjs";

/** A state-changing request from another client, as a browser on the panel's own page sends it. */
describe("Activity view", () => {
  let browser;
  serverAndBrowser({ files: { "devices.json": JSON.stringify([{ host: "rp-standby.lab", user: "root" }, { host: "rp-bench.lab", user: "root" }]) } }, (_s, b) => {
    browser = b;
  });
  const entries = (page) => page.getByTestId("activity-entry");
  let job;

  test("entries from other clients appear live, newest first, with links to the job and the board", async () => {
    const page = await openPage(browser.context, "/#/activity");
    await settled(page);
    const before = await entries(page).count();

    await (await post("/api/kill", { host: "rp-standby.lab", user: "root" })).text();
    const run = await post("/api/run", { cmd: ["./vantrel", "--duration", "1", "--no-plot"] });
    job = Number(run.headers.get("X-Job-Id"));
    await run.text();
    await until(async () => (await entries(page).count()) === before + 2, "two new entries without a reload");

    const first = entries(page).first();
    assert.equal(await first.getAttribute("data-action"), "run");
    assert.match(await first.textContent(), /ok.*--duration 1 --no-plot/s);
    assert.equal(await entries(page).nth(1).getAttribute("data-action"), "kill");

    // The board link opens the Boards view on that board.
    await entries(page).nth(1).getByTestId("activity-board-link").click();
    await until(async () => (await page.getByTestId("board-row").count()) === 1, "the Boards view showing that board alone");
    assert.equal(await page.getByTestId("board-row").getAttribute("data-host"), "rp-standby.lab");

    // The job link opens a console on the job's output.
    await page.goBack();
    await page.getByRole("link", { name: `job #${job}` }).click();
    await textMatches(page.locator("[role=tabpanel]:not([hidden]) [data-testid=console-status]"), /Finished successfully/);
    assert.match(await page.locator(".console-tab[aria-selected=true]").textContent(), new RegExp(`job ${job}\\b`));
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test("pages back to the oldest entry, and filters by action, board and job", async () => {
    for (let i = 0; i < 120; i++) assert.equal((await post("/api/logout")).status < 500, true);
    await (await post("/api/kill", { host: "rp-bench.lab", user: "root" })).text();
    const page = await openPage(browser.context, "/#/activity");
    await settled(page);
    await page.setViewportSize({ width: 390, height: 844 });
    assert.equal(await entries(page).count(), 100);
    const older = page.getByRole("button", { name: "Older entries" });
    await older.click();
    await page.getByTestId("activity-oldest").waitFor();
    const total = await entries(page).count();
    assert.ok(total > 120 && total < 200, `${total} entries in all`);
    assert.equal(await older.isVisible(), false);
    const ids = await entries(page).evaluateAll((els) => els.map((e) => Number(e.dataset.id)));
    assert.deepEqual(ids, [...ids].sort((a, b) => b - a), "newest first, each once");

    // Labelled controls, usable from the keyboard.
    const action = page.getByLabel("Action");
    await action.focus();
    await action.selectOption("kill");
    assert.deepEqual(await entries(page).evaluateAll((els) => els.map((e) => e.dataset.action)), ["kill", "kill"]);
    await page.keyboard.press("Tab");
    await page.keyboard.type("bench");
    assert.equal(await entries(page).count(), 1);
    await textMatches(page.getByTestId("activity-summary"), /^1 of the \d+ entries loaded match\.$/);
    await action.selectOption("");
    await page.getByLabel("Board or job").fill(`#${job}`);
    assert.deepEqual(await entries(page).evaluateAll((els) => els.map((e) => e.dataset.action)), ["run"]);
    await page.getByLabel("Board or job").fill(`#${job + 1000}`);
    assert.equal(await entries(page).count(), 0);

    // Nothing runs off a phone's screen sideways.
    await page.getByLabel("Board or job").fill("");
    const wide = await page.evaluate(() => document.documentElement.scrollWidth);
    assert.ok(wide <= 390, `page ${wide} px wide at 390 px`);
    assert.deepEqual(page.errors, []);
    await page.close();
  });
});
