// The server going away and coming back, seen from the panel.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { openPage, screenshot, serverAndBrowser, textMatches, until } from "./harness.mjs";

describe("Server that cannot be reached", () => {
  let server;
  let browser;
  serverAndBrowser({ files: { "vantrel_tui_config.json": '[{"name":"acquisition","rate_hz":50}]' } }, (s, b) => {
    server = s;
    browser = b;
  });

  const gone = async (page) => until(async () => (await page.getByTestId("server-banner").count()) === 0, "notice gone once the server answers", 30_000);

  test("Run: one notice that keeps trying, no run pretends to have started, and the notice goes when the server is back", async () => {
    const page = await openPage(browser.context, "/#/run");
    await page.getByTestId("run").waitFor();
    await server.stop();
    try {
      await page.getByTestId("run").click();
      const banner = page.getByTestId("server-banner");
      await textMatches(banner, /The server cannot be reached\..*Trying again in \d+ s/);
      // Nothing started, so no console opens: the note under Run says so.
      await textMatches(page.getByTestId("start-note"), /^Not started: the server cannot be reached/);
      await page.getByTestId("run").click();
      await textMatches(page.getByTestId("start-note"), /^Not started: the server cannot be reached/);
      assert.equal(await page.getByRole("tab").count(), 0, "no console for a run that never started");
      assert.equal(await banner.count(), 1, "one notice however many requests fail");
      assert.doesNotMatch(await page.locator("body").textContent(), /Failed to fetch|Network error/);
    } finally {
      await server.start();
    }
    await gone(page);
    await page.getByTestId("run").click();
    await textMatches(page.locator(".console-panel:not([hidden])").getByTestId("console-status"), /Finished successfully/);
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test("Configuration: a save while the server is gone keeps the edits, and works once it is back", async () => {
    const page = await openPage(browser.context, "/#/config");
    await page.locator("fieldset.entry").first().waitFor();
    await server.stop();
    try {
      await page.getByLabel("rate_hz", { exact: true }).fill("60");
      await page.getByTestId("config-save").click();
      await textMatches(page.getByTestId("config-status"), /Not saved: The server cannot be reached\. Your edits are kept/);
      await textMatches(page.getByTestId("server-banner"), /cannot be reached/);
      for (const [width, height] of [[1280, 800], [390, 844]]) {
        await page.setViewportSize({ width, height });
        await screenshot(page, `server-gone-${width}`);
      }
    } finally {
      await server.start();
    }
    await gone(page);
    await page.getByTestId("config-save").click();
    await page.getByTestId("review-save").click();
    await textMatches(page.getByTestId("config-status"), /Saved/);
    assert.equal(JSON.parse(server.read("vantrel_tui_config.json"))[0].rate_hz, 60);
    assert.deepEqual(page.errors, []);
    await page.close();
  });
});
