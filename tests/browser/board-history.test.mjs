// Each board's probe history in the Boards view: a strip per row that grows
// live as probes end and is there again after a reload, and a dialog that
// lists the probes. A Check refreshes its row's "last checked" also without
// the event stream, and a long last error stays clear of the row's buttons.
import assert from "node:assert/strict";
import { writeFileSync, rmSync } from "node:fs";
import { describe, test } from "node:test";
import { axeFindings, BASE, openPage, post, serverAndBrowser, textMatches, until, stateSshStub } from "./harness.mjs";

const LIVE = "rp-live.lab";
const STALE = "rp-stale.lab";
describe("Board history", () => {
  let server;
  let browser;
  serverAndBrowser(
    {
      files: {
        "bin/venv/bin/ssh": stateSshStub,
        "devices.json": JSON.stringify([
          { host: LIVE, user: "root", name: "Live" },
          { host: STALE, user: "root", name: "Stale" },
        ]),
        // The monitor's first probe waits for the test.
        [`hold-${LIVE}`]: "",
      },
    },
    (s, b) => {
      server = s;
      browser = b;
    },
  );

  const row = (page, host) => page.locator(`[data-testid=board-row][data-host="${host}"]`);
  const cells = (page, host) =>
    row(page, host)
      .locator(".hist-cell")
      .evaluateAll((cs) => cs.map((c) => c.className.replace("hist-cell", "").trim()));

  test("a strip per board grows live, survives a reload, and its dialog lists the probes", async () => {
    const page = await openPage(browser.context, "/#/boards");
    const strip = row(page, LIVE).getByTestId("history-strip");
    await until(async () => /no probes yet/.test((await strip.getAttribute("aria-label")) ?? ""), "an empty strip");

    // The monitor's probe, then two checks from another client: each shows as it ends.
    rmSync(server.path(`hold-${LIVE}`));
    await until(async () => (await cells(page, LIVE)).join() === "active tx", "the monitor's probe in the strip");
    writeFileSync(server.path(`state-${LIVE}`), "standby");
    await (await post("/api/devices/check", { host: LIVE, user: "root" })).text();
    writeFileSync(server.path(`state-${LIVE}`), "offline");
    await (await post("/api/devices/check", { host: LIVE, user: "root" })).text();
    await until(async () => (await cells(page, LIVE)).join() === "active tx,standby,offline", "three cells, oldest first");
    assert.match(await strip.getAttribute("aria-label"), /^Probe history of Live: last 3 probes, 1 active, 1 standby, 1 offline; newest .* offline, transmitter unknown.*\(Check\): exit status 255/);

    // After a reload the strip comes from the server's history.
    await page.reload();
    await until(async () => (await cells(page, LIVE)).join() === "active tx,standby,offline", "the strip after a reload");

    await strip.click();
    const dialog = page.getByTestId("history-dialog");
    await textMatches(dialog.getByTestId("history-note"), /The last 3 probes since the server started, newest first/);
    const entries = await dialog.getByTestId("history-entry").evaluateAll((rs) => rs.map((r) => [...r.cells].slice(1).map((c) => c.textContent)));
    assert.equal(entries.length, 3);
    assert.deepEqual(entries[0].slice(0, 2), ["offline", "unknown"]);
    assert.equal(entries[0][3], "Check");
    assert.match(entries[0][4], /^exit status 255: ssh: connect to host rp-live\.lab port 22: No route to host/);
    assert.deepEqual(entries[1].slice(0, 2), ["standby", "idle"]);
    assert.deepEqual([entries[2][0], entries[2][1], entries[2][3], entries[2][4]], ["active", "transmitting", "Monitor", ""]);
    assert.match(entries[2][2], /^\d+\.\d s$/);
    assert.deepEqual(await axeFindings(page), []);
    await page.keyboard.press("Escape");
    await until(async () => (await dialog.count()) === 0, "the dialog closed");
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test("Check refreshes a stale row without the event stream; a long error stays in its cell at 1280 px", async () => {
    // The first cycle has ended; a list whose stamps are 11 minutes old
    // takes its place until the next one.
    await until(() => JSON.parse(server.read("devices.json")).every((d) => d.last_checked), "the first cycle's write-back");
    const old = new Date(Date.now() - 11 * 60_000);
    const p2 = (n) => String(n).padStart(2, "0");
    const stamp = `${old.getFullYear()}-${p2(old.getMonth() + 1)}-${p2(old.getDate())} ${p2(old.getHours())}:${p2(old.getMinutes())}:${p2(old.getSeconds())}`;
    const list = JSON.parse(server.read("devices.json")).map((d) => ({ ...d, status: "standby", tx_status: "idle", last_checked: stamp }));
    writeFileSync(server.path("devices.json"), JSON.stringify(list));

    const page = await browser.context.newPage();
    page.errors = [];
    page.on("pageerror", (e) => page.errors.push(e.message));
    await page.setViewportSize({ width: 1280, height: 720 });
    await page.route("**/api/events", (r) => r.abort());
    await page.goto(`${BASE}/#/boards`);
    const checked = row(page, STALE).getByTestId("last-checked");
    await textMatches(checked, /^11 min ago$/);
    assert.equal(await checked.evaluate((e) => e.classList.contains("stale")), true);

    writeFileSync(server.path(`state-${STALE}`), "offline");
    await row(page, STALE).getByTestId("check").click();
    await textMatches(row(page, STALE).locator("xpath=following-sibling::tr[1]").getByTestId("msg-check"), /Check at/);
    await textMatches(checked, /^just now$/, 5000);
    assert.equal(await checked.evaluate((e) => e.classList.contains("stale")), false);
    await textMatches(row(page, STALE).getByTestId("status-badge"), /offline/);

    const error = row(page, STALE).getByTestId("last-error");
    await textMatches(error, /No route to host/);
    const errorBox = await error.boundingBox();
    const buttonsBox = await row(page, STALE).locator(".actions").boundingBox();
    assert.ok(errorBox.x + errorBox.width <= buttonsBox.x, `the error (to ${errorBox.x + errorBox.width}) ends before the buttons (from ${buttonsBox.x})`);
    assert.deepEqual(page.errors, []);
    await page.close();
  });
});
