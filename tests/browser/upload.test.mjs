import assert from "node:assert/strict";
import { mkdirSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { describe, test } from "node:test";
import { openPage, screenshot, serverAndBrowser, textMatches, until } from "./harness.mjs";

describe("Upload view", () => {
  let server;
  let browser;
  let page;
  serverAndBrowser({}, async (s, b) => {
    server = s;
    browser = b;
    page = await openPage(browser.context, "/#/upload");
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
      const text = await textMatches(item.getByTestId("upload-result"), /Failed to create destination file/);
      assert.match(text, /waveforms on the server is not a directory/, "the cause, not only the server's words");
      assert.equal(await item.getAttribute("data-state"), "error");
      assert.equal(await item.locator("progress").isHidden(), true, "no full bar for a failed upload");
    } finally {
      rmSync(server.path("waveforms"), { force: true });
      mkdirSync(server.path("waveforms"));
    }
    assert.ok(statSync(server.path("waveforms")).isDirectory());
    assert.deepEqual(page.errors, []);
  });

  const pick = (name, content) => page.getByTestId("upload-input").setInputFiles({ name, mimeType: "text/csv", buffer: Buffer.from(content) });
  const latest = () => page.getByTestId("upload-item").first();

  test("the view lists what waveforms/ holds, with sizes", async () => {
    writeFileSync(server.path("waveforms/chirp.csv"), Buffer.alloc(3 * 1024 * 1024));
    writeFileSync(server.path("waveforms/dropped.csv"), "t,v\n0,1\n");
    await page.getByTestId("waveforms-refresh").click();
    await textMatches(page.locator('[data-testid=waveform][data-name="chirp.csv"]'), /chirp\.csv\s*3\.0 MiB/);
    await textMatches(page.locator('[data-testid=waveform][data-name="dropped.csv"]'), /8 B/);
  });

  test("an empty file is refused, not reported as uploaded", async () => {
    await pick("empty.csv", "");
    await textMatches(latest().getByTestId("upload-result"), /empty \(0 bytes\); nothing was uploaded/);
    assert.equal(await latest().getAttribute("data-state"), "error");
    assert.equal(server.exists("waveforms/empty.csv"), false);
  });

  test("replacing a stored file asks first", async () => {
    await pick("dropped.csv", "new content\n");
    const dialog = page.getByRole("dialog");
    await textMatches(dialog, /already holds dropped\.csv/);
    await dialog.getByRole("button", { name: "Cancel" }).click();
    await textMatches(latest().getByTestId("upload-result"), /file on the server was kept/);
    assert.equal(server.read("waveforms/dropped.csv"), "t,v\n0,1\n");
    await pick("dropped.csv", "new content\n");
    await page.getByRole("dialog").getByRole("button", { name: "Replace" }).click();
    await textMatches(latest().getByTestId("upload-result"), /File uploaded successfully/);
    assert.equal(server.read("waveforms/dropped.csv"), "new content\n");
  });

  test("a directory of the same name is named as the cause", async () => {
    mkdirSync(server.path("waveforms/sweep.csv"));
    await pick("sweep.csv", "1,2\n");
    await textMatches(latest().getByTestId("upload-result"), /waveforms\/sweep\.csv on the server is a directory/);
    assert.ok(statSync(server.path("waveforms/sweep.csv")).isDirectory());
    await screenshot(page, "upload-causes");
    assert.deepEqual(page.errors, []);
  });

  test("a double quote is stored as the browser sends it, and said so; a name too long is called too long", async () => {
    await pick('say "hi".csv', "1,2\n");
    await textMatches(latest().getByTestId("upload-result"), /File uploaded successfully: waveforms\/say %22hi%22\.csv/);
    await textMatches(latest().getByTestId("upload-renamed"), /^Stored as say %22hi%22\.csv: browsers send a double quote/);
    assert.equal(server.read("waveforms/say %22hi%22.csv"), "1,2\n");
    // The same name again is known as the file it is stored as.
    await pick('say "hi".csv', "3,4\n");
    await textMatches(page.getByRole("dialog"), /already holds say %22hi%22\.csv/);
    await page.getByRole("dialog").getByRole("button", { name: "Cancel" }).click();
    await textMatches(latest().getByTestId("upload-result"), /file on the server was kept/);

    // 244 characters, 484 bytes: refused by the server, said as too long,
    // also where a server calls it only a file it could not create.
    const long = `${"é".repeat(240)}.csv`;
    try {
      for (const refusal of [null, "Failed to create destination file"]) {
        if (refusal) await page.route("**/api/tx/upload", (route) => route.fulfill({ status: 500, contentType: "text/plain; charset=utf-8", headers: { "X-Failure-Code": "create-failed" }, body: `${refusal}\n` }));
        const items = await page.getByTestId("upload-item").count();
        await pick(long, refusal ? "3,4\n" : "1,2\n");
        await until(async () => (await page.getByTestId("upload-item").count()) === items + 1, "a new item");
        const text = await textMatches(latest().getByTestId("upload-result"), /too long/);
        assert.equal(await latest().getAttribute("data-state"), "error");
        assert.match(text, /^The file name is too long for the server: 484 bytes in UTF-8 \(244 characters\), where its file system takes at most 255\./);
        assert.doesNotMatch(text, /write permission|full disk/);
      }
    } finally {
      await page.unroute("**/api/tx/upload");
    }
    assert.deepEqual(page.errors, []);
  });

  test("a long file name never widens the page, at a desk or on a phone", async () => {
    // 200 characters without a space: within what a file system takes.
    for (const [width, height] of [[1280, 720], [390, 844]]) {
      const name = `${"sweep-".repeat(32)}${width}.csv`;
      await page.setViewportSize({ width, height });
      await pick(name, "1,2\n");
      await textMatches(latest().getByTestId("upload-result"), /File uploaded successfully/);
      await page.getByTestId("waveforms-refresh").click();
      await page.locator(`[data-testid=waveform][data-name="${name}"]`).waitFor();
      const wide = await page.evaluate(() => document.documentElement.scrollWidth);
      assert.ok(wide <= width, `${width} px window: the page is ${wide} px wide`);
    }
    await page.setViewportSize({ width: 1280, height: 860 });
  });
});
