import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
import { after, before, describe, test } from "node:test";
import { launchBrowser, openPage, screenshot, startServer, textMatches, until } from "./harness.mjs";

describe("Data view", () => {
  let server;
  let browser;
  let page;
  before(async () => {
    server = await startServer();
    // A real session from the demo program (samples.csv and plot.png) ...
    execFileSync(server.path("vantrel"), ["--duration", "1", "--rate", "40"], { cwd: server.dir, stdio: "ignore" });
    // ... and an older one whose names need escaping in links.
    mkdirSync(server.path("data/2020-01-01 bench #2"), { recursive: true });
    writeFileSync(server.path("data/2020-01-01 bench #2/sweep #1.csv"), "freq,amp,phase\n1,0.5,0\n2,0.9,10\n3,0.4,20\n4,0.1,30\n");
    writeFileSync(server.path("data/2020-01-01 bench #2/notes.txt"), "cable swapped\n");
    // A session that holds nothing to plot or show.
    mkdirSync(server.path("data/2019-06-01_08-00-00/raw"), { recursive: true });
    writeFileSync(server.path("data/2019-06-01_08-00-00/meta.json"), "{}");
    browser = await launchBrowser();
    page = await openPage(browser.context, "/#/data");
  });
  after(async () => {
    await browser?.close();
    await server?.cleanup();
  });

  const sessions = () => page.getByTestId("session");

  test("sessions are listed newest first with a thumbnail that opens large", async () => {
    await until(async () => (await sessions().count()) === 3, "three sessions");
    const newest = sessions().first();
    assert.match(await newest.getAttribute("data-session"), /^\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d$/);
    const thumb = newest.getByTestId("thumb").locator("img");
    await until(() => thumb.evaluate((img) => img.complete && img.naturalWidth > 100), "thumbnail loaded");
    await newest.getByTestId("thumb").click();
    const dialog = page.getByTestId("image-dialog");
    const large = dialog.locator("img");
    await until(() => large.evaluate((img) => img.complete && img.naturalWidth > 100), "large image loaded");
    const shown = await large.boundingBox();
    assert.ok(shown.width > 400, `large view is large (${shown.width}px)`);
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
    const link = newest.getByRole("link", { name: "Download samples.csv" });
    assert.match(await link.getAttribute("href"), /^\/data\/.+\/samples\.csv$/);
  });

  test("a CSV file is plotted with the columns the operator picks", async () => {
    const newest = sessions().first();
    await newest.getByTestId("plot-csv").click();
    const box = newest.getByTestId("plot-box");
    await box.locator("canvas").waitFor();
    const legend = () => box.locator(".u-legend .u-label").allTextContents();
    assert.deepEqual(await legend(), ["time_s", "ch1_V", "ch2_V"]);
    await box.getByLabel("ch2_V").uncheck();
    await until(async () => (await legend()).length === 2, "ch2 left out");
    // The demo paces its samples by the clock, so a loaded machine may write
    // fewer than 40: the count shown is the file's.
    const session = await newest.getAttribute("data-session");
    const rows = readFileSync(server.path(`data/${session}/samples.csv`), "utf8").trim().split("\n").length - 1;
    assert.ok(rows > 0);
    assert.match(await box.textContent(), new RegExp(`(?<!\\d)${rows} rows`));
    await screenshot(page, "data");

    // A file whose session and name hold "#" and spaces still loads.
    const old = sessions().nth(1);
    await old.getByTestId("plot-csv").click();
    await old.getByTestId("plot-box").locator("canvas").waitFor();
    await old.getByTestId("x-column").selectOption({ label: "freq" });
    await until(async () => JSON.stringify(await old.locator(".u-legend .u-label").allTextContents()) === '["freq","amp","phase"]', "legend of the chosen columns");
    assert.deepEqual(page.errors, []);
  });

  test("every session and every file is listed, the ones to plot or show marked", async () => {
    await textMatches(page.getByTestId("session-count"), /^3 sessions$/);
    const files = (s) => s.getByTestId("session-file");
    const kinds = async (s) => files(s).evaluateAll((lis) => lis.map((li) => `${li.dataset.file}:${li.dataset.kind}`));

    const bench = page.locator('[data-session="2020-01-01 bench #2"]');
    assert.deepEqual(await kinds(bench), ["notes.txt:other", "sweep #1.csv:plot"]);
    assert.equal(await files(bench).filter({ hasText: "notes.txt" }).getByRole("button").count(), 0, "nothing to plot or view in a text file");
    assert.equal(await files(bench).filter({ hasText: "notes.txt" }).getByRole("link", { name: "Download notes.txt" }).count(), 1);
    assert.equal(await bench.getByTestId("file-kind").allTextContents().then((t) => t.join()), "plot");
    await textMatches(bench.getByTestId("session-files"), /^2 files · 1 to plot or show$/);

    // Search finds a session without data, as the operator named it.
    await page.getByTestId("session-search").fill("2019-06");
    const meta = page.locator('[data-session="2019-06-01_08-00-00"]');
    assert.deepEqual(await kinds(meta), ["meta.json:other", "raw:other"]);
    await textMatches(meta.getByTestId("session-files"), /^1 file and 1 folder · nothing to plot or show$/);
    await textMatches(page.getByTestId("session-count"), /^1 of 3 sessions match$/);

    // The delete dialog counts what is removed.
    await meta.getByTestId("session-delete").click();
    await textMatches(page.getByRole("dialog"), /its 1 file and 1 folder are removed/);
    await page.getByRole("dialog").getByRole("button", { name: "Cancel" }).click();
    await page.getByTestId("session-search").fill("bench");
    await bench.getByTestId("session-delete").click();
    await textMatches(page.getByRole("dialog"), /its 2 files are removed/);
    await page.getByRole("dialog").getByRole("button", { name: "Cancel" }).click();
    await page.getByTestId("session-search").fill("");
    assert.equal(readdirSync(server.path("data")).length, 3, "nothing deleted on cancel");
  });

  test("delete all needs the typed confirmation", async () => {
    await page.getByTestId("delete-all").click();
    const dialog = page.getByRole("dialog");
    const confirm = dialog.getByRole("button", { name: "Delete everything" });
    assert.equal(await confirm.isDisabled(), true);
    await dialog.getByTestId("confirm-input").fill("delete");
    assert.equal(await confirm.isDisabled(), true);
    await dialog.getByRole("button", { name: "Cancel" }).click();
    assert.equal(readdirSync(server.path("data")).length, 3, "nothing deleted on cancel");

    await page.getByTestId("delete-all").click();
    await page.getByRole("dialog").getByTestId("confirm-input").fill("delete all");
    await page.getByRole("dialog").getByRole("button", { name: "Delete everything" }).click();
    await textMatches(page.getByTestId("data-status"), /All data deleted/);
    await page.getByTestId("no-data").waitFor();
    assert.ok(existsSync(server.path("data")));
    assert.deepEqual(readdirSync(server.path("data")), []);
  });
});
