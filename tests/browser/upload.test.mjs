import assert from "node:assert/strict";
import { mkdirSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { after, before, describe, test } from "node:test";
import { launchBrowser, openPage, screenshot, startServer, textMatches, until } from "./harness.mjs";

describe("Upload view", () => {
  let server;
  let browser;
  let page;
  before(async () => {
    server = await startServer();
    browser = await launchBrowser();
    page = await openPage(browser.context, "/#/upload");
  });
  after(async () => {
    await browser?.close();
    await server?.cleanup();
  });

  test("a picked file is uploaded with progress and its stored path is shown", async () => {
    // Large enough for several progress events, and the last byte tells truncation apart.
    const big = Buffer.alloc(6 * 1024 * 1024, 0x41);
    big[big.length - 1] = 0x5a;
    // Remember every progress value the bar shows.
    await page.evaluate(() => {
      window.progressSeen = [];
      new MutationObserver((ms) => {
        for (const m of ms) if (m.target instanceof HTMLProgressElement) window.progressSeen.push(m.target.value);
      }).observe(document.body, { subtree: true, attributes: true, attributeFilter: ["value"] });
    });
    await page.getByTestId("upload-input").setInputFiles({ name: "chirp.csv", mimeType: "text/csv", buffer: big });
    const item = page.getByTestId("upload-item").first();
    await textMatches(item.getByTestId("upload-result"), /File uploaded successfully: waveforms\/chirp\.csv/);
    assert.equal(await item.getAttribute("data-state"), "done");
    assert.equal(await item.locator("progress").evaluate((p) => p.value), 100);
    const stored = readFileSync(server.path("waveforms/chirp.csv"));
    assert.equal(stored.length, big.length);
    assert.equal(stored[stored.length - 1], 0x5a);
    await screenshot(page, "upload");
  });

  test("a file dropped on the area is uploaded too", async () => {
    const drop = await page.evaluateHandle(() => {
      const dt = new DataTransfer();
      dt.items.add(new File(["t,v\n0,1\n"], "dropped.csv", { type: "text/csv" }));
      return dt;
    });
    await page.getByTestId("dropzone").dispatchEvent("drop", { dataTransfer: drop });
    await textMatches(page.getByTestId("upload-item").first().getByTestId("upload-result"), /waveforms\/dropped\.csv/);
    assert.equal(server.read("waveforms/dropped.csv"), "t,v\n0,1\n");
  });

  test("a refused upload shows the server's reason", async () => {
    rmSync(server.path("waveforms"), { recursive: true, force: true });
    writeFileSync(server.path("waveforms"), "not a directory");
    try {
      await page.getByTestId("upload-input").setInputFiles({ name: "sine.csv", mimeType: "text/csv", buffer: Buffer.from("1,2\n") });
      const item = page.getByTestId("upload-item").first();
      await textMatches(item.getByTestId("upload-result"), /Failed to create destination file/);
      assert.equal(await item.getAttribute("data-state"), "error");
    } finally {
      rmSync(server.path("waveforms"), { force: true });
      mkdirSync(server.path("waveforms"));
    }
    assert.ok(statSync(server.path("waveforms")).isDirectory());
    assert.deepEqual(page.errors, []);
  });
});
