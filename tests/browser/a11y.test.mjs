// axe-core over every view, with content in each: no findings allowed.
import assert from "node:assert/strict";
import { mkdirSync, writeFileSync } from "node:fs";
import { describe, test } from "node:test";
import { axeFindings as findings, BASE, openPage, serverAndBrowser, textMatches } from "./harness.mjs";

describe("Accessibility of every view", () => {
  let server;
  let browser;
  serverAndBrowser(
    {
      password: "pw",
      files: { "devices.json": JSON.stringify([{ host: "rp-bench.local", user: "root", name: "Bench" }, { host: "rp-offline.local", user: "root" }]) },
    },
    (s, b) => {
      server = s;
      browser = b;
    },
  );

  test("login, Run with a console and its dialogs, Boards, Configuration, Data and Upload have no axe findings", async () => {
    mkdirSync(server.path("data/2020-01-01_10-00-00"), { recursive: true });
    writeFileSync(server.path("data/2020-01-01_10-00-00/samples.csv"), "t,v\n0,1\n1,2\n");
    writeFileSync(server.path("data/2020-01-01_10-00-00/meta.json"), "{}\n");
    const page = await openPage(browser.context, "/#/run");
    await page.waitForURL(/\/login/);
    const all = {};
    all.login = await findings(page);
    await page.locator("#password").fill("pw");
    await page.locator("#password").press("Enter");
    await page.getByTestId("run").waitFor();
    await page.getByTestId("run").click();
    await textMatches(page.locator(".console-panel:not([hidden])").getByTestId("console-status"), /Finished|Running/);
    all.run = await findings(page);
    // The dialogs of a job: its log, and the question of running it again.
    const job = page.getByTestId("job").first();
    await job.getByTestId("job-log").click();
    await textMatches(page.getByTestId("log-status"), /^\d+ lines?/);
    all.log = await findings(page);
    await page.getByTestId("log-dialog").getByRole("button", { name: "Close" }).click();
    await job.getByTestId("job-again").click();
    await page.getByTestId("again-dialog").waitFor();
    all.again = await findings(page);
    await page.getByTestId("again-dialog").getByRole("button", { name: "Cancel" }).click();
    for (const [view, ready] of [
      ["boards", "[data-testid=board-row]"],
      ["config", ".view:not([hidden]) h2"],
      ["data", ".view:not([hidden]) h2"],
      ["upload", ".view:not([hidden]) h2"],
    ]) {
      await page.goto(`${BASE}/#/${view}`);
      await page.locator(ready).first().waitFor();
      await page.waitForTimeout(500);
      all[view] = await findings(page);
    }
    for (const [width, height] of [[390, 844]]) {
      await page.setViewportSize({ width, height });
      await page.goto(`${BASE}/#/run`);
      await page.getByTestId("run").waitFor();
      all[`run at ${width}`] = await findings(page);
    }
    const found = Object.entries(all).filter(([, v]) => v.length > 0);
    assert.deepEqual(found, []);
    await page.close();
  });
});
