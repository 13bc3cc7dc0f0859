// The front end's pure helpers, run in node: the document difference, the
// failure wording, and the console's line store and stream pacing.
import assert from "node:assert/strict";
import { mkdtempSync, rmSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { pathToFileURL } from "node:url";
import { root } from "./harness.mjs";

const { buildSync } = createRequire(new URL("../../frontend/package.json", import.meta.url))("esbuild");
const mods = {};
let dir;

before(async () => {
  dir = mkdtempSync(join(tmpdir(), "webui-helpers-"));
  for (const name of ["jsondiff", "explain", "console-render"]) {
    buildSync({ entryPoints: [join(root, "frontend", "src", `${name}.ts`)], bundle: true, format: "esm", platform: "neutral", outfile: join(dir, `${name}.mjs`), logLevel: "error" });
    mods[name] = await import(pathToFileURL(join(dir, `${name}.mjs`)).href);
  }
});
after(() => rmSync(dir, { recursive: true, force: true }));

describe("document difference", () => {
  test("compares the stored form: key order and number spelling are no change", () => {
    const { canonicalJson, lineDiff, hasChanges } = mods.jsondiff;
    const a = canonicalJson(JSON.parse('[{"b": 1.50, "a": {"y": 1, "x": [2]}}]'));
    const b = canonicalJson(JSON.parse('[{"a": {"x": [2], "y": 1}, "b": 1.5}]'));
    assert.equal(a, b);
    assert.equal(a, '[\n  {\n    "a": {\n      "x": [\n        2\n      ],\n      "y": 1\n    },\n    "b": 1.5\n  }\n]');
    assert.equal(hasChanges(lineDiff(a, b)), false);
  });

  test("marks exactly the lines that changed, were added or went", () => {
    const { lineDiff } = mods.jsondiff;
    const cases = [
      ["a\nb\nc", "a\nB\nc", [" a", "-b", "+B", " c"]],
      ["a\nc", "a\nb\nc", [" a", "+b", " c"]],
      ["a\nb\nc", "c", ["-a", "-b", " c"]],
      ["", "x", ["+x"]],
      ["x\ny\nx\ny", "y\nx\ny\nx", ["-x", " y", " x", " y", "+x"]],
    ];
    for (const [from, to, want] of cases) {
      const got = lineDiff(from, to).map((o) => ({ same: " ", add: "+", del: "-" })[o.kind] + o.text);
      assert.deepEqual(got, want, `${JSON.stringify(from)} → ${JSON.stringify(to)}`);
    }
  });
});

describe("failure wording", () => {
  test("known failures say what to do; unknown ones are left alone", () => {
    const { explain } = mods.explain;
    const cases = [
      ["fork/exec ./vantrel: permission denied", /not marked executable.*chmod \+x \.\/vantrel/],
      ["fork/exec ./vantrel: no such file or directory", /not in the project directory/],
      ["fork/exec ./vantrel: exec format error", /not built for the server's processor/],
      ["exit status 3", /exit status 3\. Its last lines/],
      ["signal: killed", /killed/],
      ["The server cannot be reached", /Check that it is running/],
      ["ssh: connect to host rp-7 port 22: No route to host", /rp-7 cannot be reached over SSH \(no route to host\)/],
      ["user@rp: Permission denied (publickey,password).", /refused the server's SSH key/],
      ["vantrel: no process found", /Nothing was running/],
      ["open vantrel_tui_config.json: permission denied", /may not change vantrel_tui_config\.json/],
    ];
    for (const [raw, said] of cases) assert.match(explain(raw) ?? "(none)", said, raw);
    assert.equal(explain("something else entirely"), null);
  });
});

describe("console line store and pacing", () => {
  test("keeps plain text within its bound, letting the oldest lines go first", () => {
    const { LineStore } = mods["console-render"];
    const store = new LineStore(200_000);
    for (let i = 0; i < 20_000; i++) store.push(i % 100 === 0 ? `\x1b[31mline ${i}\x1b[0m` : `line ${i}`);
    assert.ok(store.size <= 200_000, `size ${store.size}`);
    assert.ok(store.dropped > 0 && store.dropped + store.length === 20_000);
    const text = store.plainText();
    assert.ok(text.endsWith("line 19998\nline 19999\n"));
    assert.ok(text.startsWith(`line ${store.dropped}\n`));
    assert.ok(!text.includes("\x1b"), "escape codes removed");
  });

  test("a large read is passed on whole, in small pieces", async () => {
    const { paced } = mods["console-render"];
    const bytes = new Uint8Array(100_000).map((_, i) => i % 251);
    const src = new ReadableStream({ start: (c) => (c.enqueue(bytes.slice(0, 70_000)), c.enqueue(bytes.slice(70_000)), c.close()) });
    const sizes = [];
    const out = [];
    for await (const piece of paced(src)) {
      sizes.push(piece.length);
      out.push(...piece);
    }
    assert.ok(Math.max(...sizes) <= 16 * 1024, `pieces ${sizes}`);
    assert.deepEqual(Uint8Array.from(out), bytes);
  });

  test("a backlog of reads already there is worked through in slices, with turns between", async () => {
    const { paced } = mods["console-render"];
    // Forty reads waiting at once, each a single piece: none of them waits
    // for the network, so only the pacing can hand out turns.
    const src = new ReadableStream({
      start: (c) => {
        for (let i = 0; i < 40; i++) c.enqueue(new Uint8Array(8 * 1024));
        c.close();
      },
    });
    let turns = 0;
    let open = true;
    const tick = () => {
      if (!open) return;
      turns++;
      setImmediate(tick);
    };
    setImmediate(tick);
    let pieces = 0;
    for await (const piece of paced(src)) {
      pieces += piece.length > 0 ? 1 : 0;
      const until = performance.now() + 1; // a millisecond of work on each
      while (performance.now() < until);
    }
    open = false;
    assert.equal(pieces, 40);
    // About forty milliseconds of work in slices of four: several turns.
    assert.ok(turns >= 4, `turns given: ${turns}`);
  });
});
