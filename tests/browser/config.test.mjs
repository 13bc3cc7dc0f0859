import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { launchBrowser, openPage, screenshot, startServer, textMatches, until } from "./harness.mjs";

const stored = [
  { name: "acquisition", rate_hz: 50, trigger: "rising", enabled: true, channels: [1, 2] },
  { name: "output", dir: "data", note: null },
];

describe("Configuration view", () => {
  let server;
  let browser;
  let page;
  before(async () => {
    server = await startServer({ files: { "vantrel_tui_config.json": JSON.stringify(stored) } });
    browser = await launchBrowser();
    page = await openPage(browser.context, "/#/config");
  });
  after(async () => {
    await browser?.close();
    await server?.cleanup();
  });

  const entry = (legend) => page.locator("fieldset.entry", { has: page.locator("legend", { hasText: legend }) });
  const status = () => page.getByTestId("config-status");
  const file = () => server.read("vantrel_tui_config.json");

  test("the form edits flat values by type and saves the whole document", async () => {
    const acq = entry("acquisition");
    await acq.getByLabel("rate_hz", { exact: true }).fill("125.5");
    await acq.getByLabel("trigger", { exact: true }).fill("falling");
    await acq.getByLabel("enabled", { exact: true }).uncheck();
    await acq.getByLabel("channels (JSON)", { exact: true }).fill("[1, 2, 3]");
    await entry("output").getByLabel("note", { exact: true }).fill("bench run");
    await screenshot(page, "config");
    await page.getByTestId("config-save").click();
    await textMatches(status(), /Saved/);
    const saved = JSON.parse(file());
    assert.deepEqual(saved, [
      { channels: [1, 2, 3], enabled: false, name: "acquisition", rate_hz: 125.5, trigger: "falling" },
      { dir: "data", name: "output", note: "bench run" },
    ]);
  });

  test("a number field that is not a number is not sent", async () => {
    const before = file();
    await entry("acquisition").getByLabel("rate_hz", { exact: true }).fill("fast");
    await page.getByTestId("config-save").click();
    await textMatches(status(), /Not saved/);
    assert.equal(file(), before);
    await entry("acquisition").getByLabel("rate_hz", { exact: true }).fill("50");
  });

  test("raw JSON is checked in the browser, and a refusal by the server is shown with its message", async () => {
    await page.getByTestId("config-raw-tab").click();
    const raw = page.getByTestId("config-raw");
    assert.match(await raw.inputValue(), /"rate_hz": 50/);
    const before = file();

    await raw.fill('[{"a": 1},');
    await textMatches(page.getByTestId("config-raw-error"), /Not valid JSON/);
    await page.getByTestId("config-save").click();
    await textMatches(status(), /Not saved: the JSON text is not valid/);

    // Valid JSON that the server still refuses: a list holding a number.
    await raw.fill('[{"a": 1}, 2]');
    await page.getByTestId("config-save").click();
    const text = await textMatches(status(), /refused/);
    assert.equal(await status().getAttribute("class"), "note error");
    assert.ok(text.length > "The server refused the configuration: ".length + 3, `server message shown: ${text}`);
    assert.equal(file(), before, "file unchanged");

    // A single object is stored as a list of one, and the view shows the stored form.
    await raw.fill('{"gain": 2, "band": "x"}');
    await page.getByTestId("config-save").click();
    await textMatches(status(), /Saved/);
    assert.deepEqual(JSON.parse(file()), [{ band: "x", gain: 2 }]);
    await until(async () => /\[\s*\{\s*"band": "x",\s*"gain": 2\s*\}\s*\]/.test(await raw.inputValue()), "reloaded stored form");
    assert.deepEqual(page.errors, []);
  });
});
