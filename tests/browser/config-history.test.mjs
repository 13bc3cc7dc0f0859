// The configuration's earlier versions in the Configuration view, a job's
// link to the configuration it ran with, and the editor's review, field
// order and messages.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { BASE, openPage, post, screenshot, serverAndBrowser, settled, textMatches, until } from "./harness.mjs";

const entry = (page, legend) => page.locator("fieldset.entry", { has: page.locator("legend", { hasText: legend }) });
const versions = (page) => page.getByTestId("config-version");
const hm = (d) => `${String(d.getHours()).padStart(2, "0")}:${String(d.getMinutes()).padStart(2, "0")}`;

async function saveThroughReview(page) {
  await page.getByTestId("config-save").click();
  const review = page.getByTestId("config-review");
  await review.waitFor();
  const text = await review.textContent();
  await page.getByTestId("review-save").click();
  await textMatches(page.getByTestId("config-status"), /Saved at/);
  return text;
}

describe("Configuration history", () => {
  let server;
  let browser;
  serverAndBrowser({ files: { "vantrel_tui_config.json": JSON.stringify([{ name: "acq", rate_hz: 50 }]) } }, (s, b) => {
    server = s;
    browser = b;
  });

  test("saves are listed with who and from where, compared with now, and restored after a confirm", async () => {
    const page = await openPage(browser.context, "/#/config");
    await settled(page);
    await textMatches(page.getByTestId("config-history-note"), /No earlier versions/);
    const rate = () => entry(page, "acq").getByLabel("rate_hz", { exact: true });
    await rate().fill("60");
    await saveThroughReview(page);
    await rate().fill("70");
    await saveThroughReview(page);

    // The file now, then the two versions the saves replaced, newest first.
    await until(async () => (await versions(page).count()) === 3, "three rows");
    assert.equal(await versions(page).first().getAttribute("data-id"), "current");
    const [now, second, first] = await versions(page).allTextContents();
    assert.match(now, /current.*by open from 127\.0\.0\.1/s);
    assert.match(second, /by open from 127\.0\.0\.1 · \d+ B/);
    assert.match(first, /saved outside the panel/, "the file the project started with was not saved through the panel");

    // Compare: the version's lines against now's.
    await versions(page).nth(1).getByTestId("config-version-compare").click();
    const compare = page.getByTestId("config-compare");
    await textMatches(compare.getByTestId("diff"), /- {5}"rate_hz": 60\n\+ {5}"rate_hz": 70/);
    await screenshot(page, "config-history");

    // Restore asks first; Cancel leaves the file alone.
    const before = server.read("vantrel_tui_config.json");
    await versions(page).nth(2).getByTestId("config-version-restore").click();
    await page.getByRole("dialog").getByRole("button", { name: "Cancel" }).click();
    assert.equal(server.read("vantrel_tui_config.json"), before);
    await versions(page).nth(2).getByTestId("config-version-restore").click();
    await page.getByRole("dialog").getByRole("button", { name: "Restore" }).click();
    await textMatches(page.getByTestId("config-status"), /Restored the configuration of/);
    assert.equal(server.read("vantrel_tui_config.json"), '[\n  {\n    "name": "acq",\n    "rate_hz": 50\n  }\n]');
    assert.equal(await rate().inputValue(), "50", "the form shows what was restored");
    await until(async () => (await versions(page).count()) === 4, "the restore kept the version it replaced");
    const audit = await (await fetch(`${BASE}/api/audit?limit=1`)).json();
    assert.equal(audit.entries[0].action, "config-restore");
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test("a job's row names the configuration it ran with and opens it against now, also after a restart", async () => {
    const run = await post("/api/run", { cmd: ["./vantrel", "--duration", "1", "--no-plot"] });
    const job = Number(run.headers.get("X-Job-Id"));
    await run.text();
    const sha = (await (await fetch(`${BASE}/api/jobs`)).json()).find((j) => j.id === job).config_sha256;
    assert.match(sha, /^[0-9a-f]{64}$/);
    const savedAt = new Date((await (await fetch(`${BASE}/api/config/history`)).json()).current.time);
    // The configuration changes after the run.
    assert.equal((await post("/api/config", [{ name: "acq", rate_hz: 99 }])).status, 200);

    await server.stop();
    await server.start();
    const page = await openPage(browser.context, "/#/run");
    await settled(page);
    const row = page.locator(`[data-testid=job][data-job-id="${job}"]`);
    const link = row.getByTestId("job-config");
    await textMatches(link, new RegExp(`^configuration of ${hm(savedAt)}$`));
    await link.click();
    await until(async () => (await page.getByTestId("config-compare").isVisible()), "the version shown in the Configuration view");
    assert.match(page.url(), /#\/config\/version\//);
    const selected = page.locator(".config-version.selected");
    assert.equal(await selected.getAttribute("data-sha"), sha);
    await textMatches(page.getByTestId("config-compare").getByTestId("diff"), /- {5}"rate_hz": 50\n\+ {5}"rate_hz": 99/);
    await page.setViewportSize({ width: 390, height: 844 });
    await screenshot(page, "config-history-phone");
    assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= 390), "no sideways scrolling at 390 px");

    // The Activity view's entry for the run links to the same version.
    await page.goto(`${BASE}/#/activity`);
    const runEntry = page.locator(`[data-testid=activity-entry][data-action=run]`).first();
    await textMatches(runEntry.getByTestId("job-config"), new RegExp(`^configuration of ${hm(savedAt)}$`));
    assert.equal(await runEntry.getByTestId("job-config").getAttribute("href"), `#/config/version/${sha}`);
    assert.deepEqual(page.errors, []);
    await page.close();
  });
});

// A file written by hand: keys unsorted, its own layout, and keys whose
// order JavaScript and the server see differently.
const HAND_WRITTEN = `[{"zeta": 1, "gain": 2.5, "10": "ten", "2": "two", "alpha": "a<b & c>d", "\u{1F600}": "smile", "\uE000": "private", "mode": "x", "nested": {"b": [], "a": {}}}]`;

describe("Configuration editor: review, field order and messages", () => {
  let server;
  let browser;
  let page;
  serverAndBrowser({ files: { "vantrel_tui_config.json": HAND_WRITTEN } }, async (s, b) => {
    server = s;
    browser = b;
    page = await openPage(browser.context, "/#/config");
    await settled(page);
  });
  const status = () => page.getByTestId("config-status");
  const keys = () => entry(page, "Entry 1").locator("input[data-key], textarea[data-key]").evaluateAll((els) => els.map((e) => e.dataset.key));

  test("the review shows the whole rewrite, exactly as the server writes it, and the form keeps its order", async () => {
    // The form shows the file's order (JavaScript puts "2" and "10" first whatever the file says).
    const order = ["2", "10", "zeta", "gain", "alpha", "\u{1F600}", "\uE000", "mode", "nested"];
    assert.deepEqual(await keys(), order);
    await entry(page, "Entry 1").getByLabel("mode", { exact: true }).fill("y");
    const review = await saveThroughReview(page);
    assert.match(review, /not in the server's layout/);
    // Every line of the hand-written file changes, not only "mode".
    assert.match(review, /\+ {5}"10": "ten",/);
    assert.match(review, /\+ {5}"alpha": "a\\u003cb \\u0026 c\\u003ed",/);
    assert.equal(await page.evaluate(() => document.querySelector("[data-testid=config-written-text]")), null, "the dialog is gone");
    assert.deepEqual(await keys(), order, "the fields stay where they were");
  });

  test("what the review says will be written is what the server wrote", async () => {
    await entry(page, "Entry 1").getByLabel("gain", { exact: true }).fill("3.75");
    await page.getByTestId("config-save").click();
    const written = await page.getByTestId("config-written-text").textContent();
    assert.match(written, /"gain": 3\.75,/);
    await page.getByTestId("review-save").click();
    await until(() => server.read("vantrel_tui_config.json") === written, "the file holding exactly what the review showed");
  });

  test("a number with a decimal comma says why it is refused, and Save names the field", async () => {
    const gain = entry(page, "Entry 1").getByLabel("gain", { exact: true });
    await gain.fill("12,5");
    // The message is the field's description, so a screen reader reads it with the field.
    const hint = page.locator(`#${await gain.getAttribute("aria-describedby")}`);
    await textMatches(hint, /“12,5” is not a number: write the decimal point as “\.” \(12\.5\)/);
    await page.getByTestId("config-save").click();
    await textMatches(status(), /Not saved: “gain” in Entry 1 holds a value that is not valid/);
    await gain.fill("12.5");
    assert.equal(await hint.isHidden(), true);
  });

  test("invalid raw JSON: line:column, a marked line number, and the form says why it cannot open", async () => {
    await page.getByTestId("config-raw-tab").click();
    const raw = page.getByTestId("config-raw");
    await raw.fill('[\n  {\n    "a": 1\n    "b": 2\n  }\n]');
    await textMatches(page.getByTestId("config-raw-error"), /Not valid JSON at line 4:5: expected “,” or “}” after a value in an object/);
    assert.equal(await page.getByTestId("config-raw-lines").textContent(), "1\n2\n3\n4\n5\n6\n ");
    assert.equal(await page.getByTestId("config-raw-error-line").textContent(), "4");

    await page.getByRole("button", { name: "Form", exact: true }).click();
    await textMatches(status(), /The form cannot show this text: the JSON is not valid \(line 4:5: .*\)\. Fix it in the raw editor first\./);
    assert.equal(await raw.isVisible(), true, "still in the raw editor");
    assert.equal(await raw.evaluate((t) => t.selectionStart), '[\n  {\n    "a": 1\n    '.length, "the caret is at the fault");

    // A text that ends early points at its end; a fixed one clears the mark.
    await raw.fill('[{"a": "open');
    await textMatches(page.getByTestId("config-raw-error"), /line 1:8: this string is not closed/);
    await raw.fill('[{"a": 1}]');
    assert.equal(await page.getByTestId("config-raw-error").isHidden(), true);
    assert.equal(await page.getByTestId("config-raw-error-line").count(), 0);
    await page.setViewportSize({ width: 1280, height: 720 });
    await screenshot(page, "config-raw-lines");
    assert.deepEqual(page.errors, []);
  });
});
