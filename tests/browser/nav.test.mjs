import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { BASE, openPage, screenshot, serverAndBrowser, textMatches, until } from "./harness.mjs";

describe("Navigation, session and keyboard", () => {
  let server;
  let browser;
  serverAndBrowser({ password: "s3cret pass" }, (s, b) => {
    server = s;
    browser = b;
  });

  test("after logging in the panel shows every view and the version", async () => {
    const page = await openPage(browser.context, "/#/boards");
    await page.waitForURL(/\/login(#.*)?$/);
    await screenshot(page, "login");
    await page.locator("#password").fill("s3cret pass");
    await page.locator("#password").press("Enter");
    // Back to the view that was asked for.
    await page.waitForURL(`${BASE}/#/boards`);
    await textMatches(page.getByTestId("version"), /9\.8\.7-test/);
    assert.equal(await page.evaluate(() => getComputedStyle(document.body).backgroundColor), "rgb(13, 17, 23)");
    const nav = page.getByRole("navigation", { name: "Main" });
    for (const [name, heading] of [["Boards", "Boards"], ["Configuration", "Configuration"], ["Data", "Data"], ["Upload", "Upload waveforms"], ["Run", "Run the measurement program"]]) {
      await nav.getByRole("link", { name }).click();
      await page.getByRole("heading", { name: heading, exact: true }).waitFor();
      assert.equal(await nav.getByRole("link", { name }).getAttribute("aria-current"), "page");
    }
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test("the keyboard reaches the views, with a visible focus", async () => {
    const page = await openPage(browser.context, "/#/run");
    await page.getByTestId("run").waitFor();
    await page.keyboard.press("Tab"); // skip link
    await page.keyboard.press("Tab");
    await page.keyboard.press("Tab");
    const focused = page.locator(":focus");
    assert.equal(await focused.textContent(), "Boards");
    const outline = await focused.evaluate((el) => getComputedStyle(el).outlineStyle);
    assert.notEqual(outline, "none");
    await page.keyboard.press("Enter");
    await page.getByRole("heading", { name: "Boards", exact: true }).waitFor();
    await page.close();
  });

  test("when the session is gone, the next API call leads to the login page", async () => {
    const page = await openPage(browser.context, "/#/boards");
    await page.getByRole("heading", { name: "Boards", exact: true }).waitFor();
    // Tokens live only in the server's memory: a restart ends every session.
    await server.stop();
    await server.start();
    // The board list refreshes by itself and meets the 401; the login page
    // says why it is shown, and the view comes along.
    await page.waitForURL(/\/login\?ended=1#\/boards$/, { timeout: 60_000 });
    await until(async () => (await page.locator("#password").count()) === 1, "login form");
    await textMatches(page.locator("#error-msg"), /^Your session has ended: the server was restarted or the session expired\. Log in again\.$/);
    await page.close();
  });
});
