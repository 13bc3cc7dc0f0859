import assert from "node:assert/strict";
import { chmodSync, copyFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { describe, test } from "node:test";
import { openPage, root, screenshot, serverAndBrowser, setArgs, textMatches, until } from "./harness.mjs";

describe("Run view", () => {
  let server;
  let browser;
  serverAndBrowser({}, (s, b) => {
    server = s;
    browser = b;
  });

  const activePanel = (page) => page.locator(".console-panel:not([hidden])");

  test("output streams in while the program runs, with colours, then success", async () => {
    const page = await openPage(browser.context, "/#/run");
    await setArgs(page, ["--duration", "6", "--rate", "20"]);
    assert.equal(await page.getByTestId("cmd-preview").textContent(), "./vantrel --duration 6 --rate 20");
    await page.getByTestId("run").click();

    const panel = activePanel(page);
    const output = panel.getByTestId("console-output");
    const status = panel.getByTestId("console-status");
    await textMatches(output, /t=\s+\d+\.\d s/);
    // A progress line is on screen while the program still runs: output is live, not collected.
    assert.equal(await status.getAttribute("data-state"), "running");
    assert.match(await output.textContent(), /^> \[\.\/vantrel --duration 6 --rate 20\]/);

    await textMatches(status, /Finished successfully/);
    assert.equal(await status.getAttribute("data-state"), "success");
    const text = await output.textContent();
    assert.match(text, /Measurement complete/);
    assert.doesNotMatch(text, /\x1b|\[3\dm/, "escape codes are rendered, not shown");
    const colour = await output.getByText("vantrel demo", { exact: true }).evaluate((el) => getComputedStyle(el).color);
    assert.equal(colour, "rgb(57, 197, 207)", "cyan SGR 36");
    const lines = Number((await panel.getByTestId("console-lines").textContent()).split(" ")[0]);
    assert.ok(lines >= 8, `line count ${lines}`);
    assert.match(await panel.getByTestId("console-elapsed").textContent(), /^0:0[5-9]|^0:[1-5]\d/);
    await screenshot(page, "run");
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test("a failing run and a program that cannot start show their end clearly", async () => {
    const page = await openPage(browser.context, "/#/run");
    await setArgs(page, ["--duration", "1", "--fail"]);
    await page.getByTestId("run").click();
    const status = activePanel(page).getByTestId("console-status");
    await textMatches(status, /Finished with error: exit status 3/);
    assert.equal(await status.getAttribute("data-state"), "error");
    await textMatches(activePanel(page).getByTestId("console-output"), /ADC overrange/);

    chmodSync(server.path("vantrel"), 0o644);
    try {
      await page.getByTestId("run").click();
      const second = activePanel(page).getByTestId("console-status");
      await textMatches(second, /^Failed to start$/);
      // Said in an operator's words, with the system's own text in a detail.
      const problem = activePanel(page).getByTestId("console-problem");
      assert.match(await problem.locator("p").textContent(), /not marked executable.*chmod \+x \.\/vantrel/);
      assert.equal(await problem.locator("details code").textContent(), "fork/exec ./vantrel: permission denied");
      assert.equal(await second.getAttribute("data-state"), "start-failure");
    } finally {
      chmodSync(server.path("vantrel"), 0o755);
    }
    // Both consoles stay available as tabs until the operator closes them.
    assert.equal(await page.getByRole("tab").count(), 2);
    await page.getByRole("button", { name: "Close finished" }).click();
    await until(async () => (await page.getByRole("tab").count()) === 0, "finished consoles closed");
    await page.close();
  });

  test("following the output pauses while the operator reads further up", async () => {
    // A program that fills the console at once and then keeps writing slowly.
    writeFileSync(
      server.path("vantrel"),
      "#!/bin/sh\ni=0\nwhile [ $i -lt 300 ]; do echo \"burst $i\"; i=$((i+1)); done\n" +
        "i=0\nwhile [ $i -lt 100 ]; do echo \"slow $i\"; i=$((i+1)); sleep 0.25; done\n",
      { mode: 0o755 },
    );
    try {
      const page = await openPage(browser.context, "/#/run");
      await page.getByTestId("run").click();
      const output = activePanel(page).getByTestId("console-output");
      await textMatches(output, /slow 1(?!\d)/);
      const atEnd = () => output.evaluate((el) => el.scrollTop + el.clientHeight >= el.scrollHeight - 8);
      await until(atEnd, "console follows the end");

      await output.hover();
      await page.mouse.wheel(0, -1500);
      await until(async () => !(await atEnd()), "scrolled up");
      const top = () => output.evaluate((el) => el.scrollTop);
      const pos = await top();
      const jump = activePanel(page).getByRole("button", { name: /Follow output/ });
      await jump.waitFor();
      const lines = async () => Number((await activePanel(page).getByTestId("console-lines").textContent()).split(" ")[0]);
      const seen = await lines();
      await until(async () => (await lines()) >= seen + 4, "more lines arrive");
      assert.ok(Math.abs((await top()) - pos) < 2, "view stays where the operator put it");

      await jump.click();
      await until(atEnd, "following again");
      await textMatches(activePanel(page).getByTestId("console-status"), /Finished successfully/);
      assert.equal(await lines(), 400);
      await until(atEnd, "still at the end");
      await page.close();
    } finally {
      copyFileSync(join(root, "demo", "vantrel"), server.path("vantrel"));
    }
  });

  test("argument list: reorder, remove, presets survive a reload", async () => {
    const page = await openPage(browser.context, "/#/run");
    await setArgs(page, ["--rate", "5", "--duration"]);
    await page.getByRole("button", { name: "Move argument 3 up" }).click();
    assert.equal(await page.getByTestId("cmd-preview").textContent(), "./vantrel --rate --duration 5");
    // The button keeps the focus, so the argument can be moved on from the keyboard.
    await page.keyboard.press("Enter");
    assert.equal(await page.getByTestId("cmd-preview").textContent(), "./vantrel --duration --rate 5");
    await page.getByRole("button", { name: "Remove argument 2" }).click();
    await page.getByTestId("arg-input").last().press("Enter");
    await page.keyboard.type("--no-plot");
    assert.equal(await page.getByTestId("cmd-preview").textContent(), "./vantrel --duration 5 --no-plot");

    await page.locator("summary", { hasText: "Presets" }).click();
    await page.getByTestId("preset-name").fill("short");
    await page.getByTestId("preset-save").click();
    await setArgs(page, ["--help"]);
    await page.reload();
    assert.equal(await page.getByTestId("cmd-preview").textContent(), "./vantrel --help", "current arguments are kept");
    await page.locator("summary", { hasText: "Presets" }).click();
    await page.getByTestId("preset-select").selectOption("short");
    await page.getByRole("button", { name: "Load", exact: true }).click();
    assert.equal(await page.getByTestId("cmd-preview").textContent(), "./vantrel --duration 5 --no-plot");
    await page.close();
  });

  test("at 1280x720 with seven arguments Run is in view and takes a mouse click; the keyboard keeps its place", async () => {
    const page = await openPage(browser.context, "/#/run");
    await page.setViewportSize({ width: 1280, height: 720 });
    await setArgs(page, ["--duration", "1", "--rate", "50", "--label", "trial"]);
    await page.getByTestId("add-arg").click();
    await page.getByTestId("arg-input").last().fill("--no-plot");
    await page.getByTestId("run").click();
    await until(async () => (await page.getByRole("tab").count()) >= 1, "a console opened");
    // With the jobs list filled in, at the top of the page and scrolled to its foot.
    for (const scroll of [0, 100_000]) {
      await page.evaluate((y) => window.scrollTo(0, y), scroll);
      const hit = await page.getByTestId("run").evaluate((btn) => {
        const r = btn.getBoundingClientRect();
        const x = r.left + r.width / 2;
        const y = r.top + r.height / 2;
        return { inView: r.top >= 0 && r.bottom <= window.innerHeight, onTop: document.elementFromPoint(x, y)?.closest("[data-testid=run]") === btn };
      });
      assert.deepEqual(hit, { inView: true, onTop: true }, `page scrolled to ${scroll}`);
    }
    await screenshot(page, "run-seven-args-1280x720");

    // Run from the keyboard leaves the focus on Run; removing the last argument leaves it in the form.
    await page.getByTestId("run").focus();
    await page.keyboard.press("Enter");
    await until(async () => (await page.getByRole("tab").count()) >= 2, "a second console");
    assert.equal(await page.evaluate(() => document.activeElement?.dataset.testid), "run");
    await setArgs(page, ["--help"]);
    await page.getByRole("button", { name: "Remove argument 1" }).focus();
    await page.keyboard.press("Enter");
    assert.equal(await page.evaluate(() => document.activeElement?.dataset.testid), "add-arg");
    await page.close();
  });
});
