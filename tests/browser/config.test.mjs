import assert from "node:assert/strict";
import { writeFileSync } from "node:fs";
import { describe, test } from "node:test";
import { BASE, openPage, screenshot, serverAndBrowser, textMatches, until } from "./harness.mjs";

const stored = [
  { name: "acquisition", rate_hz: 50, trigger: "rising", enabled: true, channels: [1, 2] },
  { name: "output", dir: "data", note: null },
];

/** A document in the layout the server writes (keys sorted, two-space indentation), as a save leaves it. */
const sortKeys = (v) =>
  Array.isArray(v) ? v.map(sortKeys) : v && typeof v === "object" ? Object.fromEntries(Object.keys(v).sort().map((k) => [k, sortKeys(v[k])])) : v;
const storedLayout = (v) => JSON.stringify(sortKeys(v), null, 2);

const entry = (page, legend) => page.locator("fieldset.entry", { has: page.locator("legend", { hasText: legend }) });
const review = (page) => page.getByTestId("config-review");

/** Save, look at the review, and confirm it; returns the review's text. */
async function saveThroughReview(page) {
  await page.getByTestId("config-save").click();
  const text = await review(page).textContent();
  await page.getByTestId("review-save").click();
  await textMatches(page.getByTestId("config-status"), /Saved at/);
  return text;
}

describe("Configuration view", () => {
  let server;
  let browser;
  let page;
  serverAndBrowser({ files: { "vantrel_tui_config.json": storedLayout(stored) } }, async (s, b) => {
    server = s;
    browser = b;
    page = await openPage(browser.context, "/#/config");
  });

  const status = () => page.getByTestId("config-status");
  const file = () => server.read("vantrel_tui_config.json");

  test("the form edits values by type, and Save shows the difference before it writes", async () => {
    const acq = entry(page, "acquisition");
    await acq.getByLabel("rate_hz", { exact: true }).fill("125.5");
    await acq.getByLabel("trigger", { exact: true }).fill("falling");
    await acq.getByLabel("enabled", { exact: true }).uncheck();
    await acq.getByLabel("channels (JSON)", { exact: true }).fill("[1, 2, 3]");
    await entry(page, "output").getByLabel("note", { exact: true }).fill("bench run");
    await screenshot(page, "config");

    // Keep editing leaves the file alone and the edits in place.
    const before = file();
    await page.getByTestId("config-save").click();
    const diff = review(page).getByTestId("diff");
    await textMatches(diff, /- {5}"rate_hz": 50,\n/);
    assert.match(await diff.textContent(), /\+ {5}"rate_hz": 125\.5,\n/);
    assert.match(await diff.textContent(), /\+ {5}"note": "bench run"/);
    assert.doesNotMatch(await diff.textContent(), /[-+] {5}"name"/, "unchanged lines are not marked");
    await page.getByTestId("review-cancel").click();
    assert.equal(file(), before);
    await textMatches(page.getByTestId("config-dirty"), /Unsaved/);

    await saveThroughReview(page);
    assert.deepEqual(JSON.parse(file()), [
      { channels: [1, 2, 3], enabled: false, name: "acquisition", rate_hz: 125.5, trigger: "falling" },
      { dir: "data", name: "output", note: "bench run" },
    ]);
    assert.equal(await page.getByTestId("config-dirty").textContent(), "");
  });

  test("a number field that is not a number is not sent", async () => {
    const before = file();
    await entry(page, "acquisition").getByLabel("rate_hz", { exact: true }).fill("fast");
    await page.getByTestId("config-save").click();
    await textMatches(status(), /Not saved/);
    assert.equal(await review(page).count(), 0);
    assert.equal(file(), before);
    await entry(page, "acquisition").getByLabel("rate_hz", { exact: true }).fill("125.5");
  });

  test("a field's ✕ can be undone, in its place, and an entry's removal too", async () => {
    const acq = entry(page, "acquisition");
    const keys = () => acq.locator("[data-key], input[type=checkbox]").evaluateAll((els) => els.map((e) => e.dataset.key ?? "enabled"));
    const was = await keys();
    await page.getByRole("button", { name: "Remove trigger from acquisition" }).click();
    assert.ok(!(await keys()).includes("trigger"));
    await page.getByTestId("config-undo").click();
    assert.deepEqual(await keys(), was);
    assert.equal(await acq.getByLabel("trigger", { exact: true }).inputValue(), "falling");

    await entry(page, "output").getByRole("button", { name: "Remove entry" }).click();
    assert.equal(await entry(page, "output").count(), 0);
    await page.getByTestId("config-undo").click();
    assert.equal(await entry(page, "output").getByLabel("dir", { exact: true }).inputValue(), "data");
  });

  test("raw JSON: invalid text, a refusal by the server, and one object that would replace the list", async () => {
    await page.getByTestId("config-raw-tab").click();
    const raw = page.getByTestId("config-raw");
    assert.match(await raw.inputValue(), /"rate_hz": 125.5/);
    const before = file();

    await raw.fill('[{"a": 1},');
    await textMatches(page.getByTestId("config-raw-error"), /Not valid JSON/);
    await page.getByTestId("config-save").click();
    await textMatches(status(), /Not saved: the JSON text is not valid/);

    // Valid JSON that the server still refuses: a list holding a number.
    await raw.fill('[{"a": 1}, 2]');
    await page.getByTestId("config-save").click();
    await page.getByTestId("review-save").click();
    const text = await textMatches(status(), /Not saved: .*edits are kept/);
    assert.equal(await status().getAttribute("class"), "note error");
    assert.ok(text.length > "Not saved: . Your edits are kept in this browser; try Save again.".length + 3, `server message shown: ${text}`);
    assert.equal(file(), before, "file unchanged");

    // A single object would stand for the whole list: the review says so and asks.
    await raw.fill('{"gain": 2, "band": "x"}');
    await page.getByTestId("config-save").click();
    await textMatches(review(page).getByTestId("config-single-object"), /single object.*replaces the whole list of 2 entries/);
    await textMatches(review(page).getByTestId("config-removed"), /removes 2 of 2 entries: “acquisition”, “output”/);
    assert.match(await page.getByTestId("review-save").textContent(), /Save and remove 2 entries/);
    await screenshot(page, "config-review-single-object");
    await page.getByTestId("review-cancel").click();
    assert.equal(file(), before);

    await page.getByTestId("config-save").click();
    await page.getByTestId("review-save").click();
    await textMatches(status(), /Saved/);
    assert.deepEqual(JSON.parse(file()), [{ band: "x", gain: 2 }]);
    await until(async () => /\[\s*\{\s*"band": "x",\s*"gain": 2\s*\}\s*\]/.test(await raw.inputValue()), "reloaded stored form");
    await page.getByRole("button", { name: "Form", exact: true }).click();
    assert.deepEqual(page.errors, []);
  });

  test("two tabs: the second save shows the first one's change and does not revert it silently", async () => {
    writeFileSync(server.path("vantrel_tui_config.json"), JSON.stringify(stored));
    const a = await openPage(browser.context, "/#/config");
    const b = await openPage(browser.context, "/#/config");
    await entry(b, "acquisition").getByLabel("trigger", { exact: true }).waitFor();
    await entry(a, "acquisition").getByLabel("rate_hz", { exact: true }).fill("75");
    await saveThroughReview(a);

    await entry(b, "output").getByLabel("dir", { exact: true }).fill("runs");
    await b.getByTestId("config-save").click();
    const conflict = review(b).getByTestId("config-conflict");
    await conflict.waitFor();
    const diffs = review(b).getByTestId("diff");
    // Their change first, then what saving B's version would do to it.
    assert.match(await diffs.nth(0).textContent(), /- {5}"rate_hz": 50,\n\+ {5}"rate_hz": 75,/);
    assert.match(await diffs.nth(1).textContent(), /- {5}"rate_hz": 75,\n\+ {5}"rate_hz": 50,/);
    assert.equal(await b.getByTestId("review-save").textContent(), "Overwrite with mine");
    await screenshot(b, "config-conflict");
    await b.getByTestId("review-load").click();
    await until(async () => (await entry(b, "acquisition").getByLabel("rate_hz", { exact: true }).inputValue()) === "75", "stored values shown");
    assert.equal(JSON.parse(file())[0].rate_hz, 75, "first tab's save stands");
    await a.close();
    await b.close();
  });

  test("a nested JSON value shows whole, at phone width too", async () => {
    const long = { bands: [{ lo: 100, hi: 2000, gain: 3 }, { lo: 2000, hi: 8000, gain: 5 }, { lo: 8000, hi: 16000, gain: 7 }] };
    writeFileSync(server.path("vantrel_tui_config.json"), JSON.stringify([{ name: "filters", ...long }]));
    const p = await openPage(browser.context, "/#/config");
    for (const [width, height] of [[1280, 800], [390, 844]]) {
      await p.setViewportSize({ width, height });
      const ta = entry(p, "filters").getByLabel("bands (JSON)", { exact: true });
      await ta.waitFor();
      const { client, scroll } = await ta.evaluate((el) => ({ client: el.clientHeight, scroll: el.scrollHeight }));
      assert.ok(client >= scroll - 2 && client > 100, `${width}px: text fits its box (${client} of ${scroll} px)`);
    }
    await p.close();
  });
});

describe("Configuration drafts", () => {
  let server;
  let browser;
  serverAndBrowser({ password: "pw", files: { "vantrel_tui_config.json": JSON.stringify(stored) } }, (s, b) => {
    server = s;
    browser = b;
  });

  async function logIn(page) {
    await page.locator("#password").fill("pw");
    await page.locator("#password").press("Enter");
    await page.waitForURL((u) => !u.pathname.startsWith("/login"));
  }

  test("edits survive a reload (after a warning) and a server restart with a new login", async () => {
    const page = await openPage(browser.context, "/#/config");
    await logIn(page);
    if (!page.url().endsWith("#/config")) await page.goto(`${BASE}/#/config`);
    await entry(page, "acquisition").getByLabel("trigger", { exact: true }).fill("external");

    // Leaving asks first; the operator may stay, or go and find the edits kept.
    const asked = [];
    page.on("dialog", (d) => {
      asked.push(d.type());
      void d.accept();
    });
    await page.reload();
    assert.deepEqual(asked, ["beforeunload"]);
    await textMatches(page.getByTestId("config-draft"), /unsaved edits .* are back/);
    assert.equal(await entry(page, "acquisition").getByLabel("trigger", { exact: true }).inputValue(), "external");

    // The server restarts: every session is gone. Save sends the operator to
    // the login page, and the edits are still there afterwards.
    await server.stop();
    await server.start();
    await page.getByTestId("config-save").click();
    await page.waitForURL(/\/login/);
    assert.deepEqual(asked, ["beforeunload"], "no question on the way to the login page");
    await logIn(page);
    if (!page.url().endsWith("#/config")) await page.goto(`${BASE}/#/config`);
    await textMatches(page.getByTestId("config-draft"), /are back/);
    assert.equal(await entry(page, "acquisition").getByLabel("trigger", { exact: true }).inputValue(), "external");
    await screenshot(page, "config-draft-restored");
    await saveThroughReview(page);
    assert.equal(JSON.parse(server.read("vantrel_tui_config.json"))[0].trigger, "external");

    // Saved: nothing is kept any more, and leaving asks nothing.
    await page.reload();
    assert.deepEqual(asked, ["beforeunload"]);
    await entry(page, "acquisition").waitFor();
    assert.equal(await page.getByTestId("config-draft").isHidden(), true);
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test("the Save bar stays in view on a long form at phone width", async () => {
    const many = Array.from({ length: 12 }, (_, i) => ({ name: `channel ${i + 1}`, gain: i, offset: 0, label: `ch${i}` }));
    writeFileSync(server.path("vantrel_tui_config.json"), JSON.stringify(many));
    const page = await openPage(browser.context, "/#/config");
    if (await page.locator("#password").count()) {
      await logIn(page);
      if (!page.url().endsWith("#/config")) await page.goto(`${BASE}/#/config`);
    }
    for (const [width, height] of [[390, 844], [800, 1100], [1280, 800]]) {
      await page.setViewportSize({ width, height });
      await entry(page, "channel 6").scrollIntoViewIfNeeded();
      const box = await page.getByTestId("config-save").boundingBox();
      assert.ok(box && box.y >= 0 && box.y + box.height <= height, `${width}px: Save at y=${box?.y}`);
      if (width === 390) await page.screenshot({ path: `${process.env.TMPDIR ?? "/tmp"}/webui-screenshots/config-phone.png` });
    }
    await page.close();
  });
});
