// The frame of the panel at the widths it is used at, and its version badge.
import assert from "node:assert/strict";
import { rmSync, writeFileSync } from "node:fs";
import { describe, test } from "node:test";
import { openPage, screenshot, serverAndBrowser } from "./harness.mjs";

describe("Panel frame", () => {
  let server;
  let browser;
  serverAndBrowser({ password: "pw" }, (s, b) => {
    server = s;
    browser = b;
  });

  test("the header stays short, and every view stays reachable from it", async () => {
    // Logged in, so that Log out takes its room in the header too.
    const page = await openPage(browser.context, "/#/run");
    await page.fill("#password", "pw");
    await page.keyboard.press("Enter");
    await page.getByTestId("logout").waitFor();
    for (const [width, height, most] of [[1280, 800, 70], [800, 1100, 110], [390, 844, 60]]) {
      await page.setViewportSize({ width, height });
      const box = await page.locator("header.topbar").boundingBox();
      assert.ok(box.height <= most, `${width}px: header ${box.height} px high`);
      for (const name of ["Run", "Boards", "Configuration", "Data", "Upload", "Activity"]) {
        // In view as the page opens, and nothing else drawn over it.
        const link = page.getByRole("link", { name, exact: true });
        const onTop = await link.evaluate((a) => {
          const r = a.getBoundingClientRect();
          return document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2)?.closest("a") === a;
        });
        assert.ok(onTop, `${width}px: ${name} link`);
      }
      await screenshot(page, `frame-${width}`);
    }
    await page.close();
  });

  test("the version badge reads sensibly whatever the server reports", async () => {
    const cases = [
      [null, /^version unknown$/],
      ["", /^version unknown$/],
      ["Unknown\n", /^version unknown$/],
      ["1.4.0\n", /^v1\.4\.0$/],
      ["v2.0-rc1", /^v2\.0-rc1$/],
    ];
    const page = await openPage(browser.context, "/#/run");
    for (const [file, shown] of cases) {
      if (file === null) rmSync(server.path("VERSION"), { force: true });
      else writeFileSync(server.path("VERSION"), file);
      await page.reload();
      const badge = page.getByTestId("version");
      await page.waitForFunction(() => document.querySelector("[data-testid=version]")?.textContent !== "…");
      assert.match(await badge.textContent(), shown, `VERSION ${JSON.stringify(file)}`);
    }
    await page.close();
  });
});
