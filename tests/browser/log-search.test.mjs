// The console's search over a finished job's whole log, when the console
// does not hold all of it: a job of an earlier server run, whose console
// shows a note where lines are missing. The server's search finds every
// matching line, with its number and colours; a pattern the server cannot
// run says so.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { BASE, openPage, serverAndBrowser, textMatches, until } from "./harness.mjs";

// 20,000 lines; every 5,000th is a coloured fault.
const vantrel = `#!/bin/sh
awk 'BEGIN { for (i = 1; i <= 20000; i++) if (i % 5000 == 0) printf "\\033[31mFAULT\\033[0m at sample %d\\n", i; else printf "sample %d ok\\n", i }'
`;

describe("Search of a finished job's whole log", () => {
  let server;
  let browser;
  serverAndBrowser({ files: { vantrel } }, (s, b) => {
    server = s;
    browser = b;
  });

  test("finds every match in the log the console does not hold, in colour, and says when a pattern cannot run", async () => {
    const res = await fetch(`${BASE}/api/run`, { method: "POST", headers: { "Content-Type": "application/json", Origin: BASE }, body: JSON.stringify({ cmd: ["./vantrel"] }) });
    assert.match(await res.text(), /Process finished successfully/);
    // After a restart the job's lines are in its log only.
    await server.stop();
    await server.start();

    const page = await openPage(browser.context, "/#/run");
    await page.locator("[data-testid=job][data-state=ended]").first().getByTestId("job-output").click();
    const panel = page.locator(".console-panel:not([hidden])");
    await textMatches(panel.getByTestId("console-output"), /lines missing here/);

    const find = panel.getByTestId("console-find");
    const count = panel.getByTestId("console-find-count");
    const results = panel.getByTestId("console-find-results");
    await find.fill("fault at");
    await textMatches(count, /^4 lines in the whole log$/);
    const items = await results.locator("li").evaluateAll((lis) => lis.map((li) => li.textContent));
    assert.deepEqual(items, ["5000FAULT at sample 5000", "10000FAULT at sample 10000", "15000FAULT at sample 15000", "20000FAULT at sample 20000"]);
    assert.equal(await results.locator("li .result-text span").first().evaluate((el) => getComputedStyle(el).color), "rgb(255, 123, 114)", "the match keeps its colour");
    await find.press("Enter");
    await find.press("Enter");
    await textMatches(count, /^2 of 4 lines in the whole log$/);
    assert.equal(await results.locator("li[aria-current]").getAttribute("data-line"), "10000");

    // A regular expression the server runs; then one it cannot.
    await panel.getByTestId("console-find-regex").check();
    await find.fill("^sample 1\\d{2}0 ok$");
    await textMatches(count, /^100 lines in the whole log$/);
    await find.fill("(sample) \\1");
    await textMatches(count, /^Search of the whole log failed: Not a valid regular expression: back-references are not supported by the log search$/);
    await find.fill("");
    await until(async () => await results.isHidden(), "the results gone with the query");
    assert.deepEqual(page.errors, []);
    await page.close();
  });
});
