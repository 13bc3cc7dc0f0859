// The demo measurement program as the panel runs it: through a pipe, so its
// lines must be flushed one by one, and stopped with SIGINT.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdtempSync, readdirSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterEach, beforeEach, describe, test } from "node:test";
import { root } from "./harness.mjs";

describe("demo program", () => {
  let dir;
  beforeEach(() => (dir = mkdtempSync(join(tmpdir(), "webui-demo-"))));
  afterEach(() => rmSync(dir, { recursive: true, force: true }));

  function start(args) {
    const child = spawn(join(root, "demo", "vantrel"), args, { cwd: dir, stdio: ["ignore", "pipe", "pipe"] });
    const out = { text: "", child };
    child.stdout.on("data", (d) => (out.text += d));
    child.stderr.on("data", (d) => (out.text += d));
    out.done = new Promise((resolve) => child.on("exit", (code, signal) => resolve({ code, signal })));
    return out;
  }

  test("SIGINT ends the measurement cleanly and keeps what was recorded", async () => {
    const run = start(["--duration", "120", "--rate", "20"]);
    // The first progress line comes through the pipe while the program runs.
    const deadline = Date.now() + 60_000;
    while (!/t=\s+1\.0 s/.test(run.text)) {
      assert.ok(Date.now() < deadline, `no progress line: ${run.text}`);
      assert.equal(run.child.exitCode, null, `exited early: ${run.text}`);
      await new Promise((r) => setTimeout(r, 100));
    }
    run.child.kill("SIGINT");
    assert.deepEqual(await run.done, { code: 0, signal: null }, run.text);
    assert.match(run.text, /Interrupted/);
    const [session] = readdirSync(join(dir, "data"));
    assert.match(session, /^\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d$/);
    const csv = readFileSync(join(dir, "data", session, "samples.csv"), "utf8").trim().split("\n");
    assert.equal(csv[0], "time_s,ch1_V,ch2_V");
    assert.ok(csv.length > 20, `${csv.length - 1} samples`);
    assert.ok(readFileSync(join(dir, "data", session, "plot.png")).subarray(1, 4).toString() === "PNG");
  });

  test("--fail exits with status 3 and reports on standard error", async () => {
    const run = start(["--duration", "0.5", "--fail", "--no-plot"]);
    assert.deepEqual(await run.done, { code: 3, signal: null });
    assert.match(run.text, /ADC overrange/);
  });

  test("bad arguments are refused with the usage", async () => {
    const run = start(["--rate", "0"]);
    assert.equal((await run.done).code, 2);
    assert.match(run.text, /usage: vantrel/);
  });
});
