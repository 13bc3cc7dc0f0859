// The Boards view with a fleet: 200 boards, their overview, search, filters,
// sorting and several boards at once; reboot follow-up, the neutral answer
// of an idle board, confirmations for transmitting boards, and the Add
// dialog's checks.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { cpus, loadavg } from "node:os";
import { launchBrowser, openPage, screenshot, serverAndBrowser, settled, startServer, textMatches, until } from "./harness.mjs";

// Hosts name the stub's behaviour: *offline*, *standby*, otherwise active
// and transmitting.
function fleet(n) {
  const list = [];
  for (let i = 1; i <= n; i++) {
    const id = String(i).padStart(3, "0");
    const kind = i % 10 === 0 ? "offline" : i % 3 === 0 ? "standby" : "bench";
    list.push({ host: `rp-${kind}-${id}.lab`, user: i % 2 ? "root" : "pi", name: `Board ${id}` });
  }
  return list;
}

// Records every long task from now on.
const watchLongTasks = () => {
  window.__longTasks = [];
  new PerformanceObserver((l) => {
    for (const e of l.getEntries()) window.__longTasks.push(Math.round(e.duration));
  }).observe({ type: "longtask" });
};

describe("Boards view with 200 boards", () => {
  let server;
  let browser;
  let page;
  const rows = () => page.getByTestId("board-row");
  const row = (host) => page.locator(`[data-testid=board-row][data-host="${host}"]`);
  const message = (host, kind) => row(host).locator("xpath=following-sibling::tr[1]").getByTestId(`msg-${kind}`);

  serverAndBrowser({ files: { "devices.json": JSON.stringify(fleet(200)) } }, async (s, b) => {
    server = s;
    browser = b;
    // The monitor's first cycle fills in every board's state.
    await until(() => JSON.parse(server.read("devices.json")).every((d) => d.last_checked), "first monitor cycle");
    page = await openPage(browser.context, "/#/run");
    await settled(page);
  });

  test("first render: counts at the top, one page of rows, no long task over 100 ms", async (t) => {
    // Watched from the moment the view is opened on a panel already loaded.
    await page.evaluate(watchLongTasks);
    await page.evaluate(() => (location.hash = "#/boards"));
    await until(async () => (await rows().count()) === 50, "the first page of rows");
    await page.waitForTimeout(500);
    const counts = await page.getByTestId("board-counts").innerText();
    // 20 offline (every tenth), 60 standby (every third but not tenth), 120 active.
    assert.match(counts.replace(/\s+/g, " "), /200 boards 120 active 60 standby 20 offline 0 not checked 120 transmitting/);
    const longTasks = await page.evaluate(() => window.__longTasks);
    // 100 ms on a machine with a core to spare; a machine busy with other
    // work stretches every task, so the budget grows with the load per core.
    const load = loadavg()[0] / cpus().length;
    const budget = 100 * Math.max(1, load);
    t.diagnostic(`long tasks ${JSON.stringify(longTasks)} ms; load per core ${load.toFixed(1)}; budget ${Math.round(budget)} ms`);
    assert.ok(longTasks.every((d) => d <= budget), `long tasks: ${longTasks}`);
    assert.equal(await page.getByTestId("page-info").textContent(), "1–50 of 200");
    await screenshot(page, "boards-fleet");
    await page.getByTestId("page-next").click();
    await until(async () => (await rows().first().getAttribute("data-host")) === "rp-standby-051.lab", "second page");
    assert.equal(await page.getByTestId("page-info").textContent(), "51–100 of 200");
  });

  test("search, filters and sort narrow and order the list", async () => {
    await page.getByTestId("board-search").fill("rp-offline");
    await until(async () => (await rows().count()) === 20, "20 offline boards by search");
    await page.getByTestId("board-search").fill("");
    await page.getByTestId("filter-status").selectOption("standby");
    await textMatches(page.getByTestId("boards-shown"), /^60 of 200 match$/);
    assert.equal(await page.getByTestId("page-info").textContent(), "1–50 of 60", "back on the first page");
    assert.ok((await rows().evaluateAll((rs) => rs.map((r) => r.dataset.host))).every((h) => h.includes("standby")));
    await page.getByTestId("filter-status").selectOption("all");
    await page.getByTestId("filter-tx").selectOption("unknown");
    await until(async () => (await rows().count()) === 20, "20 boards with an unknown transmitter");
    await page.getByTestId("filter-tx").selectOption("all");
    // A count chip filters too.
    await page.getByTestId("count-offline").click();
    await until(async () => (await rows().count()) === 20, "offline chip");
    await page.getByTestId("count-total").click();
    await page.getByTestId("sort").selectOption("status");
    assert.match(await rows().first().getAttribute("data-host"), /offline/);
    await page.getByTestId("sort").selectOption("host");
    assert.equal(await rows().first().getAttribute("data-host"), "rp-bench-001.lab");
    await page.getByTestId("sort").selectOption("list");
    assert.deepEqual(page.errors, []);
  });

  test("several boards at once: check, interrupt (asked first) and deploy", async () => {
    await page.getByTestId("board-search").fill("rp-standby-00");
    await until(async () => (await rows().count()) === 3, "three standby boards");
    await page.getByTestId("select-all").check();
    assert.match(await page.getByTestId("selected-count").textContent(), /3 selected/);
    await page.getByTestId("bulk-check").click();
    for (const host of ["rp-standby-003.lab", "rp-standby-006.lab", "rp-standby-009.lab"]) {
      await textMatches(message(host, "check"), /Check at .*standby.*idle/);
    }
    await page.getByTestId("bulk-interrupt").click();
    await page.getByRole("dialog").getByRole("button", { name: "Interrupt" }).click();
    // An idle board: nothing was running, said neutrally, not as a failure.
    const idle = message("rp-standby-003.lab", "interrupt");
    await textMatches(idle, /Nothing was running/);
    assert.match(await idle.getAttribute("class"), /neutral/);
    assert.equal(await row("rp-standby-003.lab").getByTestId("last-error").textContent(), "");
    // The check's answer keeps its own place beside the interrupt's.
    assert.match(await message("rp-standby-003.lab", "check").textContent(), /standby/);

    const before = (server.exists("ssh.log") ? server.read("ssh.log") : "").length;
    await page.getByTestId("bulk-deploy").click();
    await page.waitForURL(/#\/run$/);
    await until(async () => (await page.getByRole("tab").filter({ hasText: /deploy rp-standby/ }).count()) === 3, "three deploy consoles");
    assert.equal(server.read("ssh.log").length >= before, true);
    await page.goto(page.url().replace(/#.*/, "#/boards"));
    await page.getByTestId("bulk-clear").click();
    await page.getByTestId("board-search").fill("");
  });

  test("a transmitting board asks before interrupt or deploy", async () => {
    const host = "rp-bench-001.lab";
    await row(host).getByTestId("interrupt").click();
    const dialog = page.getByRole("dialog");
    await textMatches(dialog, /transmitting/);
    await dialog.getByRole("button", { name: "Cancel" }).click();
    assert.doesNotMatch(server.read("ssh.log"), /rp-bench-001\.lab killall/);
    await row(host).getByTestId("deploy").click();
    await page.getByRole("dialog").getByRole("button", { name: "Cancel" }).click();
    assert.equal(page.url().endsWith("#/boards"), true, "no deploy started");
    await row(host).getByTestId("interrupt").click();
    await page.getByRole("dialog").getByRole("button", { name: "Interrupt anyway" }).click();
    await textMatches(message(host, "interrupt"), /Successfully sent SIGINT/);
  });

  test("the Add dialog checks host and user as deploy does and refuses duplicates", async () => {
    const cases = [
      ["rp new;reboot", "root", /may hold only letters/],
      ["-oProxyCommand=x", "root", /may not begin with '-'/],
      ["rp-ok.lab", "pi;rm", /SSH user may hold only/],
      ["RP-BENCH-001.lab", "root", /already on the list as Board 001/],
      ["rp-bench-002.lab", "other", /already on the list/],
    ];
    const saved = server.read("devices.json");
    await page.getByTestId("add-board").click();
    for (const [host, user, problem] of cases) {
      await page.getByTestId("board-host").fill(host);
      await page.getByTestId("board-user").fill(user);
      await page.getByTestId("board-save").click();
      await textMatches(page.getByTestId("board-error"), problem);
    }
    await page.getByRole("dialog").getByRole("button", { name: "Cancel" }).click();
    assert.equal(JSON.parse(server.read("devices.json")).length, JSON.parse(saved).length, "nothing stored");
  });

  for (const [w, hgt, name] of [[800, 1100, "tablet"], [390, 844, "phone"]]) {
    test(`${name} width: the overview and the tools fit`, async () => {
      await page.setViewportSize({ width: w, height: hgt });
      await page.getByTestId("board-search").fill("rp-offline-0");
      await until(async () => (await rows().count()) === 9, "nine boards");
      for (const id of ["board-counts", "board-search", "filter-status", "bulk-check"]) {
        const box = await page.getByTestId(id).boundingBox();
        assert.ok(box && box.x >= 0 && box.x + box.width <= w + 1, `${id} fits ${w}px: ${JSON.stringify(box)}`);
      }
      const remove = await rows().first().getByTestId("remove").boundingBox();
      assert.ok(remove && remove.x + remove.width <= w, "row actions fit");
      await screenshot(page, `boards-fleet-${name}`);
      await page.getByTestId("board-search").fill("");
      await page.setViewportSize({ width: 1280, height: 800 });
    });
  }
});

describe("Boards view over time", () => {
  let server;
  let browser;
  before(async () => {
    server = await startServer({
      files: {
        "devices.json": JSON.stringify([
          { host: "rp-reboots.lab", user: "root", name: "Comes back" },
          { host: "rp-offline.lab", user: "root", name: "Gone" },
          { host: "rp-standby-silent.lab", user: "root", name: "Behind a firewall" },
        ]),
      },
    });
    browser = await launchBrowser();
    await until(() => JSON.parse(server.read("devices.json")).every((d) => d.last_checked), "first monitor cycle");
  });
  after(async () => {
    await browser?.close();
    await server?.cleanup();
  });

  test("a last check older than two monitor cycles is marked", async () => {
    const page = await browser.context.newPage();
    // The browser's clock three minutes ahead of the monitor's last round.
    await page.clock.install({ time: Date.now() + 3 * 60_000 + 5_000 });
    await page.goto("http://127.0.0.1:3334/#/boards");
    const checked = page.locator('[data-host="rp-reboots.lab"]').getByTestId("last-checked");
    await textMatches(checked, /3 min ago/);
    assert.match(await checked.getAttribute("class"), /stale/);
    await page.close();
  });

  test("after a reboot the row follows the board back up; a board ssh never reached is said so at once", async () => {
    const page = await openPage(browser.context, "/");
    await page.clock.install();
    await page.goto("http://127.0.0.1:3334/#/boards");
    const msg = (host) => page.locator(`[data-host="${host}"]`).locator("xpath=following-sibling::tr[1]").getByTestId("msg-reboot");
    for (const host of ["rp-reboots.lab", "rp-offline.lab"]) {
      await page.locator(`[data-host="${host}"]`).getByTestId("reboot").click();
      await page.getByRole("dialog").getByRole("button", { name: "Reboot" }).click();
    }
    await textMatches(msg("rp-reboots.lab"), /Reboot command sent/);
    await textMatches(msg("rp-offline.lab"), /^×?Board unreachable: nothing was sent$/);
    assert.match(await msg("rp-offline.lab").getAttribute("class"), /error/);
    await until(async () => {
      await page.clock.runFor(5000);
      return /Back up \d+ s after the reboot/.test(await msg("rp-reboots.lab").textContent());
    }, "board back up");
    // Nothing follows the unreachable one: no "went down" story.
    await page.clock.runFor(95_000);
    assert.match(await msg("rp-offline.lab").textContent(), /^×?Board unreachable: nothing was sent$/);
    assert.match(await page.locator('[data-host="rp-offline.lab"]').getByTestId("last-error").textContent(), /Board unreachable/);
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test("an interrupt that the board never answers says so after the server's 30 s", async () => {
    const page = await openPage(browser.context, "/#/boards");
    const host = "rp-standby-silent.lab";
    const msg = page.locator(`[data-host="${host}"]`).locator("xpath=following-sibling::tr[1]").getByTestId("msg-interrupt");
    await page.locator(`[data-host="${host}"]`).getByTestId("interrupt").click();
    await textMatches(msg, /^×?Failed to interrupt: the board did not answer within 30 s\./, 90_000);
    assert.match(await msg.locator("pre").textContent(), /signal: killed/, "the server's own text stays in the details");
    await page.close();
  });
});
