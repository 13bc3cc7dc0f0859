// The front end over HTTPS=on in Chromium that trusts the panel's own
// certificate (by its key): plain http at a LAN address lands on https, the
// login sets a Secure cookie, the page is a secure context, and Copy puts a
// job's output on the clipboard, which plain http at that address cannot.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { writeFileSync } from "node:fs";
import { after, before, describe, test } from "node:test";
import { launchBrowser, startServer, textMatches, until } from "./harness.mjs";

// A LAN address, inside the test's private network namespace, there before
// the server starts so the certificate made on first start names it.
const LAN = "10.78.0.5";
const PASSWORD = "tls-secret";

const job = `#!/bin/sh
for i in 1 2 3; do echo "secure line $i"; done
`;

// The base64 SHA-256 of the certificate's public key, as Chromium's
// --ignore-certificate-errors-spki-list takes it.
function spkiHash(certFile) {
  const pub = execFileSync("openssl", ["x509", "-in", certFile, "-pubkey", "-noout"]);
  const der = execFileSync("openssl", ["pkey", "-pubin", "-outform", "der"], { input: pub });
  return execFileSync("openssl", ["dgst", "-sha256", "-binary"], { input: der }).toString("base64");
}

describe("The panel over HTTPS", () => {
  let server;
  let browser;
  before(async () => {
    try {
      execFileSync("ip", ["addr", "add", `${LAN}/32`, "dev", "lo"], { stdio: "ignore" });
    } catch {
      // Already there from an earlier file in the same namespace.
    }
    server = await startServer({ files: { ".env": `HTTPS=on\nAUTH_PASSWORD=${PASSWORD}\n` } });
    writeFileSync(server.path("vantrel"), job, { mode: 0o755 });
    browser = await launchBrowser({ args: [`--ignore-certificate-errors-spki-list=${spkiHash(server.path("tls/cert.pem"))}`] });
    await browser.context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: `https://${LAN}:3334` });
  });
  after(async () => {
    await browser?.close();
    await server?.cleanup();
  });

  test("plain http at a LAN address ends on https, logged in with a Secure cookie, and Copy works", async () => {
    await until(() => /Certificate names: .*\n/.test(server.output), "the certificate's lines");
    assert.match(server.output, new RegExp(`Certificate names: localhost, .*\\b${LAN.replaceAll(".", "\\.")}\\b`));
    const page = await browser.context.newPage();
    page.errors = [];
    page.on("pageerror", (e) => page.errors.push(e.message));
    await page.goto(`http://${LAN}:3334/`);
    assert.equal(page.url(), `https://${LAN}:3334/login`);
    await page.fill("#password", PASSWORD);
    await page.click("#btn-login");
    await page.waitForURL(`https://${LAN}:3334/`);
    const [cookie] = await browser.context.cookies();
    assert.equal(cookie.name, "auth_token");
    assert.equal(cookie.secure, true);
    assert.equal(cookie.httpOnly, true);
    assert.equal(await page.evaluate(() => window.isSecureContext), true);

    await page.goto(`https://${LAN}:3334/#/run`);
    await page.getByTestId("run").click();
    const panel = page.locator(".console-panel:not([hidden])");
    await textMatches(panel.getByTestId("console-status"), /Finished successfully/);
    await panel.getByRole("button", { name: "Copy" }).click();
    await textMatches(panel.getByRole("button", { name: "Copied" }), /Copied/);
    const text = await page.evaluate(() => navigator.clipboard.readText());
    assert.match(text, /secure line 1\nsecure line 2\nsecure line 3\nProcess finished successfully/);
    assert.deepEqual(page.errors, []);
    await page.close();
  });
});
