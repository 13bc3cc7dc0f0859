import { launchBrowser, startServer } from "./harness.mjs";
const server = await startServer({ password: "pw" }); const b = await launchBrowser();
const page = await b.context.newPage(); await page.setViewportSize({ width: 390, height: 844 });
await page.goto("http://127.0.0.1:3334/");
await page.locator("input[type=password]").fill("pw"); await page.keyboard.press("Enter");
await page.waitForTimeout(1500);
await page.screenshot({ path: "/tmp/diag.png" });
console.log(await page.getByRole("link", { name: "Upload", exact: true }).evaluate((a) => { const r = a.getBoundingClientRect(); const e = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2); return JSON.stringify(r) + " " + e?.outerHTML.slice(0, 150); }));
await b.close(); await server.cleanup();
