// Logging in and out: the login page's font comes from the panel itself,
// login returns to the view that was asked for, and Log out ends the session
// on the server. The button is there only when a password is set.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { BASE, launchBrowser, openPage, serverAndBrowser, settled, startServer } from "./harness.mjs";

describe("with a password", () => {
  let server;
  let browser;
  serverAndBrowser({ password: "secret" }, (s, b) => {
    server = s;
    browser = b;
  });

  test("the login page loads Inter from the panel and asks nothing of other hosts", async () => {
    const page = await browser.context.newPage();
    const foreign = [];
    page.on("request", (r) => {
      if (!r.url().startsWith(BASE)) foreign.push(r.url());
    });
    const started = Date.now();
    await page.goto(`${BASE}/login`, { waitUntil: "load" });
    const loaded = await page.evaluate(async () => {
      await document.fonts.ready;
      return [...document.fonts].filter((f) => f.family.replace(/['"]/g, "") === "Inter" && f.status === "loaded").map((f) => f.weight);
    });
    assert.ok(Date.now() - started < 5000, `page loaded in ${Date.now() - started} ms`);
    assert.deepEqual(foreign, []);
    assert.ok(loaded.length > 0, "an Inter face is loaded");
    const hints = await page.$$eval('link[rel="preconnect"]', (ls) => ls.map((l) => new URL(l.href).origin));
    assert.deepEqual(hints, [BASE, BASE]);
    await page.close();
  });

  test("login returns to the view that was asked for, and Log out ends the session", async () => {
    const page = await openPage(browser.context, "/#/data");
    assert.equal(page.url(), `${BASE}/login#/data`);
    await page.fill("#password", "secret");
    await Promise.all([page.waitForURL(`${BASE}/#/data`), page.click("#btn-login")]);
    await page.locator("#data-heading").waitFor();

    const logout = page.getByTestId("logout");
    await logout.waitFor();
    const token = (await browser.context.cookies())[0].value;
    await Promise.all([page.waitForURL(`${BASE}/login`), logout.click()]);
    assert.deepEqual(await browser.context.cookies(), []);
    // The token no longer opens anything, even when presented again.
    const res = await fetch(`${BASE}/api/devices`, { headers: { Cookie: `auth_token=${token}` } });
    assert.equal(res.status, 401);
    assert.deepEqual(page.errors, []);
    await page.close();
  });
});

describe("without a password", () => {
  test("there is no Log out button", async () => {
    const server = await startServer();
    const browser = await launchBrowser();
    try {
      const page = await openPage(browser.context, "/#/boards");
      await page.locator("#boards-heading").waitFor();
      // The answer to "is a password set?" has come once the version has.
      await page.waitForFunction(() => document.querySelector("[data-testid=version]")?.textContent !== "…");
      await settled(page);
      assert.equal(await page.getByTestId("logout").isHidden(), true);
    } finally {
      await browser.close();
      await server.cleanup();
    }
  });
});
