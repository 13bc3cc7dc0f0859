// The Boards view on the event stream: a probe's end shows in its row at
// once, with no polling while the stream is up; a saved list shows at once;
// with the stream down the view polls. Reports the time from a probe's end
// to the row showing it.
import assert from "node:assert/strict";
import { existsSync, rmSync, writeFileSync } from "node:fs";
import { loadavg } from "node:os";
import { describe, test } from "node:test";
import { BASE, openPage, post, serverAndBrowser, textMatches, until, stateSshStub } from "./harness.mjs";

const HOST = "rp-live.lab";
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

describe("Boards view on the event stream", () => {
  let server;
  let browser;
  serverAndBrowser(
    {
      files: {
        "bin/venv/bin/ssh": stateSshStub,
        "devices.json": JSON.stringify([{ host: HOST, user: "root", name: "Live" }]),
        // The monitor's first probe waits for the test.
        [`hold-${HOST}`]: "",
      },
    },
    (s, b) => {
      server = s;
      browser = b;
    },
  );

  /** A page on the Boards view that counts its list requests. */
  async function boardsPage() {
    const page = await openPage(browser.context, "/favicon.svg");
    page.listFetches = 0;
    page.on("request", (r) => {
      if (new URL(r.url()).pathname === "/api/devices" && r.method() === "GET") page.listFetches++;
    });
    return page;
  }
  const status = (page, host = HOST) => page.locator(`[data-testid=board-row][data-host="${host}"] td[data-label=Status]`);

  /**
   * Ms from the end of the first probe that found `want` to the row showing
   * it. A monitor cycle may probe the board too: whichever ended first is
   * the one the row shows.
   */
  async function timeToRow(page, want, release) {
    const ends = () => (existsSync(server.path(`ends-${HOST}`)) ? server.read(`ends-${HOST}`).trim().split("\n") : []);
    const seenBefore = ends().length;
    await page.evaluate(
      ([host, want]) => {
        window.__seenAt = 0;
        const cell = () => document.querySelector(`[data-testid=board-row][data-host="${host}"] td[data-label=Status]`);
        const look = () => {
          if (!window.__seenAt && cell()?.textContent?.includes(want)) window.__seenAt = Date.now();
        };
        new MutationObserver(look).observe(document.querySelector("[data-testid=boards-table]"), { subtree: true, childList: true, characterData: true });
      },
      [HOST, want],
    );
    await release();
    const seen = await until(() => page.evaluate(() => window.__seenAt), `the row showing ${want}`);
    const found = ends()
      .slice(seenBefore)
      .map((l) => l.split(" "))
      .filter(([, state]) => state === want)
      .map(([ms]) => Number(ms));
    return seen - Math.min(...found);
  }

  test("a probe's end shows in its row at once, with no polling while the stream is up", async (t) => {
    const page = await boardsPage();
    await page.goto(`${BASE}/#/boards`);
    await textMatches(status(page), /not checked/i);
    // Longer than the poll period of a view without the stream.
    await page.waitForTimeout(6500);
    const fetchesBefore = page.listFetches;

    const delays = [await timeToRow(page, "active", async () => rmSync(server.path(`hold-${HOST}`)))];
    assert.equal(page.listFetches, fetchesBefore, "the row changed without the list being fetched");
    const checked = page.locator(`[data-testid=board-row][data-host="${HOST}"] [data-testid=last-checked]`);
    assert.match(await checked.textContent(), /just now/);
    assert.match(await checked.getAttribute("title"), /\(server time\); the probe took \d/);
    await textMatches(page.getByTestId("cycle-note"), /last cycle took [\d.]+ s \(1 board\)\./);

    // Checks from another client: each one's board event reaches this page.
    for (let round = 0; round < 6; round++) {
      const want = round % 2 === 0 ? "standby" : "active";
      const check = async () => {
        writeFileSync(server.path(`state-${HOST}`), want);
        await (await post("/api/devices/check", { host: HOST, user: "root" })).text();
      };
      delays.push(await timeToRow(page, want, check));
    }
    assert.equal(page.listFetches, fetchesBefore, "no list fetch in all the rounds");
    t.diagnostic(`probe end to row: median ${median(delays)} ms, max ${Math.max(...delays)} ms over ${delays.length} probes (${delays.join(", ")}); load ${loadavg().map((x) => x.toFixed(2)).join(" ")}`);
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test("a saved list shows at once; with the stream down the view polls", async () => {
    const page = await boardsPage();
    await page.goto(`${BASE}/#/boards`);
    await textMatches(status(page), /active|standby/);
    await (await post("/api/devices", [{ host: HOST, user: "root", name: "Live" }, { host: "rp-added.lab", user: "root" }])).text();
    await until(async () => (await page.getByTestId("board-row").count()) === 2, "the saved list's new board");

    const cut = await boardsPage();
    await cut.route("**/api/events", (r) => r.abort());
    await cut.goto(`${BASE}/#/boards`);
    await until(async () => (await cut.getByTestId("board-row").count()) === 2, "the list");
    // Written behind the server's back: only a fetch of the list can show it.
    const list = JSON.parse(server.read("devices.json"));
    list[1].name = "Renamed behind its back";
    writeFileSync(server.path("devices.json"), JSON.stringify(list));
    await textMatches(cut.locator('[data-testid=board-row][data-host="rp-added.lab"]'), /Renamed behind its back/, 15_000);
    assert.deepEqual([...page.errors, ...cut.errors], []);
    await page.close();
    await cut.close();
  });
});
