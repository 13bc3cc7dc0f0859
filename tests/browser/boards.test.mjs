import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { openPage, screenshot, serverAndBrowser, textMatches, until } from "./harness.mjs";

const seed = [
  { host: "rp-bench.local", user: "root", name: "Bench", rack: 3, tags: ["rf", "lab"] },
  { host: "rp-standby.local", user: "pi" },
  { host: "rp-offline.local", user: "root", name: "Roof" },
];

describe("Boards view", () => {
  let server;
  let browser;
  let page;
  serverAndBrowser({ files: { "devices.json": JSON.stringify(seed) } }, async (s, b) => {
    server = s;
    browser = b;
    page = await openPage(browser.context, "/#/boards");
  });

  const row = (host) => page.locator(`[data-testid=board-row][data-host="${host}"]`);
  // The message row follows its board's row.
  const message = (host) => row(host).locator("xpath=following-sibling::tr[1]");
  const devicesFile = () => JSON.parse(server.read("devices.json"));

  test("the monitor's findings show as badges, refreshed without a reload", async () => {
    // The server probes every board at start-up and writes the result into the list.
    await textMatches(row("rp-offline.local").getByTestId("status-badge"), /offline/);
    await textMatches(row("rp-bench.local").getByTestId("status-badge"), /active/);
    assert.match(await row("rp-bench.local").getByTestId("tx-badge").textContent(), /transmitting/);
    await textMatches(row("rp-standby.local").getByTestId("status-badge"), /standby/);
    assert.match(await row("rp-standby.local").getByTestId("tx-badge").textContent(), /idle/);
    assert.match(await row("rp-offline.local").getByTestId("tx-badge").textContent(), /unknown/);
    // "just now", with the monitor's own time stamp on hover.
    assert.match(await row("rp-bench.local").getByTestId("last-checked").getAttribute("title"), /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d /);
    assert.match(await row("rp-bench.local").textContent(), /Bench.*root@rp-bench\.local/);
  });

  test("check now shows the probe's answer, including ssh's own error", async () => {
    await row("rp-bench.local").getByTestId("check").click();
    await textMatches(message("rp-bench.local"), /Check at .*active.*transmitting/);
    await row("rp-offline.local").getByTestId("check").click();
    const text = await textMatches(message("rp-offline.local"), /No route to host/);
    assert.match(text, /offline/);
    assert.match(text, /exit status 255/);
  });

  test("interrupt shows the success text, or that nothing was running", async () => {
    await row("rp-bench.local").getByTestId("interrupt").click();
    // The bench board transmits, so the panel asks first.
    await page.getByRole("dialog").getByRole("button", { name: "Interrupt anyway" }).click();
    await textMatches(message("rp-bench.local"), /Successfully sent SIGINT to remote vantrel process/);
    await row("rp-standby.local").getByTestId("interrupt").click();
    const text = await textMatches(message("rp-standby.local"), /Nothing was running/);
    assert.match(text, /vantrel: no process found/, "the server's text stays in the details");
    assert.match(server.read("ssh.log"), /-- root@rp-bench\.local killall -INT vantrel/);
  });

  test("reboot asks first and is only sent when confirmed", async () => {
    await row("rp-bench.local").getByTestId("reboot").click();
    await page.getByRole("dialog").getByRole("button", { name: "Cancel" }).click();
    assert.doesNotMatch(server.read("ssh.log"), /reboot/);
    await row("rp-bench.local").getByTestId("reboot").click();
    await page.getByRole("dialog").getByRole("button", { name: "Reboot" }).click();
    await textMatches(message("rp-bench.local"), /Reboot command sent/);
    assert.match(server.read("ssh.log"), /BatchMode=yes -- root@rp-bench\.local reboot/);
  });

  test("add, edit and remove post the whole list and keep keys the panel does not know", async () => {
    await page.getByTestId("add-board").click();
    await page.getByTestId("board-host").fill("rp-new.local");
    await page.getByTestId("board-name").fill("New one");
    await page.getByTestId("board-save").click();
    await row("rp-new.local").waitFor();
    await until(() => devicesFile().some((d) => d.host === "rp-new.local" && d.user === "root" && d.name === "New one"), "new board stored");

    await row("rp-bench.local").getByTestId("edit").click();
    await page.getByTestId("board-name").fill("Bench 2");
    await page.getByTestId("board-user").fill("admin");
    await page.getByTestId("board-save").click();
    await until(() => devicesFile()[0]?.user === "admin", "edit stored");
    const edited = devicesFile()[0];
    assert.equal(edited.name, "Bench 2");
    assert.equal(edited.rack, 3);
    assert.deepEqual(edited.tags, ["rf", "lab"]);
    await textMatches(row("rp-bench.local"), /Bench 2.*admin@rp-bench\.local/);
    await screenshot(page, "boards");

    await row("rp-standby.local").getByTestId("remove").click();
    await page.getByRole("dialog").getByRole("button", { name: "Remove" }).click();
    await until(() => !devicesFile().some((d) => d.host === "rp-standby.local"), "board removed");
    await row("rp-standby.local").waitFor({ state: "detached" });
    assert.deepEqual(devicesFile().map((d) => d.host), ["rp-bench.local", "rp-offline.local", "rp-new.local"]);
  });

  test("deploy streams the deploy step into a console tab", async () => {
    await row("rp-offline.local").getByTestId("deploy").click();
    await page.waitForURL(/#\/run$/);
    const panel = page.locator(".console-panel:not([hidden])");
    const output = panel.getByTestId("console-output");
    await textMatches(output, /^> make deploy RP_HOST_NAME=rp-offline\.local/);
    await textMatches(panel.getByTestId("console-status"), /Finished with error: exit status 2/);
    assert.match(await output.textContent(), /Copying \.\/vantrel.*copy step warning/s);
    assert.match(await page.getByRole("tab", { selected: true }).textContent(), /deploy rp-offline\.local/);

    await page.goto(page.url().replace(/#.*/, "#/boards"));
    await row("rp-bench.local").getByTestId("deploy").click();
    await page.getByRole("dialog").getByRole("button", { name: "Deploy anyway" }).click();
    await textMatches(page.locator(".console-panel:not([hidden])").getByTestId("console-status"), /Finished successfully/);
    assert.deepEqual(page.errors, []);
  });

  test("tablet width: boards become cards and every action stays reachable", async () => {
    await page.setViewportSize({ width: 820, height: 1100 });
    await page.goto(page.url().replace(/#.*/, "#/boards"));
    await row("rp-bench.local").waitFor();
    const box = await row("rp-bench.local").getByTestId("remove").boundingBox();
    assert.ok(box && box.x + box.width <= 820, "actions fit the width");
    await screenshot(page, "boards-tablet");
    await page.setViewportSize({ width: 1280, height: 860 });
  });
});
