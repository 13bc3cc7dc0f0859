// A console's reader of a job's numbered lines, run in node against a log
// whose replies the test releases one at a time: live lines come in while
// the log is read, the log lags behind the stream, is cut, or is gone.
import assert from "node:assert/strict";
import { mkdtempSync, rmSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { pathToFileURL } from "node:url";
import { root } from "./harness.mjs";

const { buildSync } = createRequire(new URL("../../frontend/package.json", import.meta.url))("esbuild");
let LineCatchUp;
let dir;

before(async () => {
  dir = mkdtempSync(join(tmpdir(), "webui-catchup-"));
  buildSync({ entryPoints: [join(root, "frontend", "src", "job-catchup.ts")], bundle: true, format: "esm", platform: "neutral", outfile: join(dir, "job-catchup.mjs"), logLevel: "error" });
  ({ LineCatchUp } = await import(pathToFileURL(join(dir, "job-catchup.mjs")).href));
});
after(() => rmSync(dir, { recursive: true, force: true }));

const text = (n) => `line ${n}`;
const range = (a, b) => Array.from({ length: b - a + 1 }, (_, i) => text(a + i));
const settle = () => new Promise((r) => setImmediate(r));

/**
 * A job's log as the server serves ranges of it: `held` lines are in it,
 * `growing` while more may come, at most `perReply` lines a reply. Each
 * request waits until the test answers it, unless `auto` is set.
 */
function fakeLog({ held, growing = true, perReply = Infinity, auto = false, fail = null, unanswered = 0 }) {
  const log = { held, growing, asked: [], pending: [] };
  log.fetch = (from, to) => {
    log.asked.push([from, to]);
    const answer = () => {
      if (fail) throw new Error(fail);
      if (unanswered-- > 0) throw Object.assign(new Error("The server cannot be reached"), { status: 0 });
      const last = Math.min(to, log.held, from + perReply - 1);
      return { lines: from <= last ? range(from, last) : [], held: log.held, growing: log.growing };
    };
    if (auto) return Promise.resolve().then(answer);
    return new Promise((resolve, reject) => log.pending.push(() => {
      try {
        resolve(answer());
      } catch (e) {
        reject(e);
      }
    }));
  };
  log.answer = async () => {
    await settle();
    const next = log.pending.shift();
    assert.ok(next, "a request to answer");
    next();
    await settle();
  };
  return log;
}

function reader(log) {
  const out = [];
  const r = new LineCatchUp(log.fetch, (texts) => out.push(...texts), (count, why) => `[${count} missing: ${why}]`, () => settle());
  return { r, out };
}

describe("A console's reader of a job's lines", () => {
  test("a gap is read from the log, and live lines that came meanwhile follow it, each once", async () => {
    const log = fakeLog({ held: 20 });
    const { r, out } = reader(log);
    for (let n = 1; n <= 3; n++) r.line(n, text(n));
    r.line(8, text(8));
    r.line(9, text(9));
    r.line(9, text(9)); // a repeat
    assert.deepEqual(out, range(1, 3), "nothing past the gap before the log's lines");
    assert.deepEqual(log.asked, [[4, 7]]);
    r.line(12, text(12)); // another gap while the first is read
    await log.answer();
    assert.deepEqual(log.asked, [[4, 7], [8, 11]], "held lines before the new gap are read again");
    r.line(13, text(13));
    await log.answer();
    assert.deepEqual(out, range(1, 13));
    r.line(14, text(14));
    assert.deepEqual(out, range(1, 14), "then straight through");
  });

  test("a gap wider than a reply takes several, and a late console reads everything before its first line", async () => {
    const log = fakeLog({ held: 30, perReply: 7, auto: true });
    const { r, out } = reader(log);
    r.line(25, text(25));
    r.line(26, text(26));
    for (let i = 0; i < 10 && out.length < 26; i++) await settle();
    assert.deepEqual(out, range(1, 26));
    assert.deepEqual(log.asked.map(([a]) => a), [1, 8, 15, 22]);
  });

  test("a line on the stream before it is in the file is asked for again", async () => {
    const log = fakeLog({ held: 5, auto: true });
    const { r, out } = reader(log);
    r.line(1, text(1));
    r.line(7, text(7));
    await settle();
    await settle();
    log.held = 7;
    for (let i = 0; i < 10 && out.length < 7; i++) await settle();
    assert.deepEqual(out, range(1, 7));
    assert.ok(log.asked.length >= 2);
  });

  // What the log does not hold is told where it belongs; the console still
  // ends, after every line that did come.
  for (const [name, opts, why] of [
    ["the log was cut at its limit", { held: 5, growing: false, auto: true }, /does not hold them/],
    ["the log is gone", { held: 0, growing: false, auto: true, fail: "No log kept for job 3" }, /could not be read \(No log kept for job 3\)/],
  ]) {
    test(`${name}: a note for the missing lines, then the end`, async () => {
      const log = fakeLog(opts);
      const { r, out } = reader(log);
      r.line(1, text(1));
      r.line(9, text(9));
      let done = false;
      r.end(10, () => (done = true));
      for (let i = 0; i < 10 && !done; i++) await settle();
      assert.ok(done, "ended");
      const kept = Math.max(1, Math.min(opts.held, 8));
      assert.deepEqual(out.slice(0, kept), range(1, kept));
      assert.match(out[kept], /^\[\d+ missing: /);
      assert.match(out[kept], why);
      assert.equal(out.length, kept + 1, "held lines after a failure are read again, and fail with it");
    });
  }

  test("a request that got no answer is tried again, and nothing is given up", async () => {
    const log = fakeLog({ held: 6, growing: false, auto: true, unanswered: 2 });
    const { r, out } = reader(log);
    r.line(1, text(1));
    r.line(6, text(6));
    for (let i = 0; i < 20 && out.length < 6; i++) await settle();
    assert.deepEqual(out, range(1, 6));
    assert.equal(log.asked.length, 3);
  });

  test("the end waits for the lines before it, including a tail the stream left out", async () => {
    const log = fakeLog({ held: 12 });
    const { r, out } = reader(log);
    r.line(1, text(1));
    r.line(5, text(5));
    let done = false;
    r.end(12, () => (done = true));
    await log.answer();
    assert.ok(!done, "not before the tail");
    await log.answer();
    assert.ok(done);
    assert.deepEqual(out, range(1, 12));
    r.line(13, text(13));
    assert.equal(out.length, 12, "nothing after the end");
  });

  test("a console that detaches stops reading", async () => {
    const log = fakeLog({ held: 10 });
    const { r, out } = reader(log);
    r.line(4, text(4));
    r.stop();
    await log.answer();
    assert.deepEqual(out, []);
  });

  test("a page far behind holds a bounded number of live lines and reads the rest from the log", async () => {
    const total = 25_000;
    const log = fakeLog({ held: total });
    const { r, out } = reader(log);
    r.line(1, text(1));
    for (let n = 3; n <= total; n++) r.line(n, text(n));
    // The first request was for line 2 alone; past the hold limit the live
    // lines went back to the log's range.
    await log.answer();
    while (log.pending.length > 0) await log.answer();
    assert.equal(out.length, total);
    assert.ok(out.every((t, i) => t === text(i + 1)), "every line once, in order");
    assert.ok(log.asked.length >= 2);
  });
});
