// The Data view with a long history: 1,000 sessions, searched by name and
// date, shown a page at a time, each downloadable as a zip and deletable.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, readdirSync } from "node:fs";
import { cpus, loadavg } from "node:os";
import { join } from "node:path";
import { describe, test } from "node:test";
import { openPage, screenshot, serverAndBrowser, settled, textMatches, until } from "./harness.mjs";

// 995 sessions named by their start time, ten a day from 2025-01-01, and
// five named by hand.
function history() {
  const files = {};
  for (let i = 0; i < 995; i++) {
    const day = new Date(Date.UTC(2025, 0, 1 + Math.floor(i / 10)));
    const stamp = `${day.toISOString().slice(0, 10)}_${String(8 + (i % 10)).padStart(2, "0")}-00-00`;
    files[`data/${stamp}/samples.csv`] = `t,v\n0,${i}\n1,${i + 1}\n`;
  }
  for (let i = 1; i <= 5; i++) files[`data/bench run ${i}/sweep.csv`] = "f,a\n1,2\n";
  return files;
}

describe("Data view with 1,000 sessions", () => {
  let server;
  let browser;
  let page;
  const cards = () => page.getByTestId("session");

  serverAndBrowser({ files: history() }, async (s, b) => {
    server = s;
    browser = b;
    page = await openPage(browser.context, "/#/run");
    await settled(page);
  });

  test("the first page comes without a long task", async (t) => {
    // The tasks while the view opens with its 1,000 sessions.
    async function visit() {
      await page.evaluate(() => {
        window.__longTasks = [];
        new PerformanceObserver((l) => {
          for (const e of l.getEntries()) window.__longTasks.push(Math.round(e.duration));
        }).observe({ type: "longtask" });
        location.hash = "#/data";
      });
      await textMatches(page.getByTestId("session-count"), /^1000 sessions$/);
      await page.waitForTimeout(500);
      return page.evaluate(() => window.__longTasks);
    }
    const load = loadavg()[0] / cpus().length;
    const budget = 100 * Math.max(1, load);
    let longTasks = await visit();
    t.diagnostic(`long tasks ${JSON.stringify(longTasks)} ms; load per core ${load.toFixed(1)}; budget ${Math.round(budget)} ms`);
    if (!longTasks.every((d) => d <= budget)) {
      // On a loaded machine one task can stall for reasons outside the page
      // (the scheduler, a collection); a view that is slow to open is slow
      // on the second visit too.
      await page.evaluate(() => (location.hash = "#/run"));
      await settled(page);
      longTasks = await visit();
      t.diagnostic(`second visit: long tasks ${JSON.stringify(longTasks)} ms`);
    }
    assert.ok(longTasks.every((d) => d <= budget), `long tasks: ${longTasks}`);
    assert.equal(await cards().count(), 20);
    assert.equal(await page.getByTestId("data-page").textContent(), "1–20 of 1000");
    // Newest first: the hand-named ones sort after the digits, in reverse.
    assert.equal(await cards().first().getAttribute("data-session"), "bench run 5");
    const height = await page.evaluate(() => document.documentElement.scrollHeight);
    assert.ok(height < 20000, `page height ${height}`);
    await page.getByTestId("data-next").click();
    await until(async () => (await page.getByTestId("data-page").textContent()) === "21–40 of 1000", "second page");
  });

  test("search by name and by recording day", async () => {
    await page.getByTestId("session-search").fill("bench");
    await textMatches(page.getByTestId("session-count"), /^5 of 1000 sessions match$/);
    await page.getByTestId("session-search").fill("");
    await page.getByTestId("session-from").fill("2025-03-01");
    await page.getByTestId("session-to").fill("2025-03-02");
    await textMatches(page.getByTestId("session-count"), /^20 of 1000 sessions match$/);
    const names = await cards().evaluateAll((cs) => cs.map((c) => c.dataset.session));
    assert.ok(names.every((n) => /^2025-03-0[12]_/.test(n)), names.join());
    await page.getByTestId("session-search").fill("2025-03-02_09");
    await textMatches(page.getByTestId("session-count"), /^1 of 1000 sessions match$/);
    await page.getByTestId("session-to").fill("2025-03-01");
    await page.getByTestId("no-session-match").waitFor();
    // From after To: said so, and both dates marked.
    await page.getByTestId("session-search").fill("");
    await page.getByTestId("session-from").fill("2025-03-05");
    await textMatches(page.getByTestId("no-session-match"), /From date is later than the To date/);
    assert.equal(await page.getByTestId("session-from").getAttribute("aria-invalid"), "true");
    await page.getByTestId("session-to").fill("2025-03-06");
    assert.equal(await page.getByTestId("session-from").getAttribute("aria-invalid"), null);
    for (const id of ["session-search", "session-from", "session-to"]) await page.getByTestId(id).fill("");
  });

  test("one session downloads as a zip and can be deleted alone", async () => {
    await page.getByTestId("session-search").fill("2025-01-01_08");
    const card = cards().first();
    await textMatches(page.getByTestId("session-count"), /^1 of 1000/);
    const [download] = await Promise.all([page.waitForEvent("download"), card.getByTestId("session-zip").click()]);
    assert.equal(download.suggestedFilename(), "2025-01-01_08-00-00.zip");
    const zip = join(server.dir, "got.zip");
    await download.saveAs(zip);
    assert.equal(execFileSync("unzip", ["-p", zip, "2025-01-01_08-00-00/samples.csv"], { encoding: "utf8" }), "t,v\n0,0\n1,1\n");

    await card.getByTestId("session-delete").click();
    await page.getByRole("dialog").getByRole("button", { name: "Cancel" }).click();
    assert.ok(existsSync(server.path("data/2025-01-01_08-00-00")));
    await card.getByTestId("session-delete").click();
    await page.getByRole("dialog").getByRole("button", { name: "Delete session" }).click();
    await textMatches(page.getByTestId("data-status"), /Session 2025-01-01_08-00-00 deleted/);
    assert.ok(!existsSync(server.path("data/2025-01-01_08-00-00")));
    assert.equal(readdirSync(server.path("data")).length, 999);
    await page.getByTestId("session-search").fill("");
    await textMatches(page.getByTestId("session-count"), /^999 sessions$/);
    assert.deepEqual(page.errors, []);
  });

  for (const [w, hgt, name] of [[1280, 800, "wide"], [800, 1100, "tablet"], [390, 844, "phone"]]) {
    test(`${name} width: tools and session actions fit`, async () => {
      await page.setViewportSize({ width: w, height: hgt });
      for (const id of ["session-search", "session-from", "session-to"]) {
        const box = await page.getByTestId(id).boundingBox();
        assert.ok(box && box.x >= 0 && box.x + box.width <= w + 1, `${id} fits ${w}px: ${JSON.stringify(box)}`);
      }
      const del = await cards().first().getByTestId("session-delete").boundingBox();
      assert.ok(del && del.x + del.width <= w, "delete button fits");
      await screenshot(page, `data-sessions-${name}`);
    });
  }
});
