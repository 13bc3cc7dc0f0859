// The front end's pure helpers, run in node: the document difference, where a
// JSON text breaks, the failure wording, the console's line store, its search and stream pacing.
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
  for (const name of ["jsondiff", "json-problem", "explain", "console-render", "console-store"]) {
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

describe("where a JSON text breaks", () => {
  test("line:column of the first fault, whatever the browser's parser says", () => {
    const { findJsonProblem } = mods["json-problem"];
    const cases = [
      ['[{"a": 1}]', null],
      [' \n{"a": [1, 2.5e-3, true, null, "x\\u00e9"]}\n', null],
      ['[{"a": 1},', "1:11 the text ends where a value should be"],
      ['[\n  {"a": 1\n   "b": 2}]', "3:4 expected “,” or “}” after a value in an object, found “\"”"],
      ['{"gain": 12,5}', "1:13 expected a key in double quotes, found “5”"],
      ['[01]', "1:3 expected “,” or “]” after a value in a list, found “1”"],
      ['{"a": "open', "1:7 this string is not closed"],
      ['{"a": "two\nlines"}', "1:7 a string does not end before the line does"],
      ['{"a": "\\q"}', "1:8 invalid escape in a string"],
      ["{'a': 1}", "1:2 expected a key in double quotes, found “'”"],
      ['[1] [2]', "1:5 unexpected “[” after the end of the value"],
      ['[tru]', "1:2 unexpected “t”"],
      ["", "1:1 the text ends where a value should be"],
    ];
    for (const [text, want] of cases) {
      const p = findJsonProblem(text);
      assert.equal(p && `${p.line}:${p.column} ${p.message}`, want, JSON.stringify(text));
      // The walk and the browser's parser agree on what is JSON.
      let parses = true;
      try {
        JSON.parse(text);
      } catch {
        parses = false;
      }
      assert.equal(p === null, parses, JSON.stringify(text));
    }
  });

  test("the stored form is the server's: code point key order, escapes, lone surrogates", () => {
    const { canonicalJson } = mods.jsondiff;
    assert.equal(
      canonicalJson({ "10": 1, "2": 2, "\uE000": 3, "\u{1F600}": 4, b: "<&>\u2028", a: "\uD800" }),
      '{\n  "10": 1,\n  "2": 2,\n  "a": "\uFFFD",\n  "b": "\\u003c\\u0026\\u003e\\u2028",\n  "\uE000": 3,\n  "\u{1F600}": 4\n}',
    );
  });
});

describe("failure wording", () => {
  test("a request that got no answer says what to do; other texts are left alone", () => {
    const { explain } = mods.explain;
    const cases = [
      ["The server cannot be reached", /Check that it is running/],
      ["TypeError: Failed to fetch", /Check that it is running/],
    ];
    for (const [raw, said] of cases) assert.match(explain(raw) ?? "(none)", said, raw);
    assert.equal(explain("something else entirely"), null);
  });

  test("a job's failure is said by the code the server gives it, never by its text", () => {
    const { explainCode, explain } = mods.explain;
    const cases = [
      ["not-executable", "./vantrel", /not marked executable.*chmod \+x \.\/vantrel/],
      ["missing", "./vantrel", /not in the project directory/],
      ["exec-format", "./vantrel", /not built for the server's processor/],
      ["not-on-path", "vantrel", /“vantrel” is not installed/],
      ["relative-path", "vantrel", /relative entry of the server's PATH/],
      ["exit-status", "3", /exit status 3\. Its last lines/],
      ["killed", "killed", /was killed/],
      ["signal", "segmentation fault (core dumped)", /signal \(segmentation fault \(core dumped\)\)/],
    ];
    for (const [code, detail, said] of cases) assert.match(explainCode({ code, detail }) ?? "(none)", said, code);
    assert.equal(explainCode({ code: "something-new", detail: "" }), null);
    // The texts alone are no longer read.
    assert.equal(explain("fork/exec ./vantrel: permission denied"), null);
  });
});

/** A stored line as (text, css) pieces, the way the view draws it. */
function pieces(store, i) {
  const { text, runs } = store.line(i);
  if (!runs) return text === "" ? [] : [[text, ""]];
  const out = [];
  if (runs[0] > 0) out.push([text.slice(0, runs[0]), ""]);
  for (let j = 0; j < runs.length; j += 2) {
    const piece = text.slice(runs[j], j + 2 < runs.length ? runs[j + 2] : text.length);
    if (piece !== "") out.push([piece, store.css(runs[j + 1])]);
  }
  return out;
}

describe("console line store", () => {
  const red = "color:#ff7b72";
  const green = "color:#3fb950";

  test("keeps each line's visible text and its colours, carried from line to line as a terminal does", () => {
    const { ConsoleStore } = mods["console-store"];
    const store = new ConsoleStore();
    const cases = [
      ["plain", [["plain", ""]]],
      ["\x1b[31mred\x1b[0m then plain", [["red", red], [" then plain", ""]]],
      ["a \x1b[32mgreen", [["a ", ""], ["green", green]]],
      ["still green", [["still green", green]]],
      ["\x1b[0m", []],
      ["progress 10%\rprogress 100%", [["progress 100%", ""]]],
      ["<b>&amp;</b>", [["<b>&amp;</b>", ""]]],
      ["\x1b[1;31mbold red\x1b[22m red", [["bold red", `${red};font-weight:700`], [" red", red]]],
      ["cursor\x1b[2K moves dropped", [["cursor moves dropped", red]]],
    ];
    for (const [raw] of cases) store.push(raw);
    cases.forEach(([raw, want], i) => assert.deepEqual(pieces(store, i), want, JSON.stringify(raw)));
    assert.equal(store.plainText().split("\n")[1], "red then plain", "Copy has no escape codes");
  });

  test("stays within its bound by letting the oldest lines go, and says how many", () => {
    const { ConsoleStore } = mods["console-store"];
    const store = new ConsoleStore(200_000);
    let dropCalls = 0;
    store.onDrop = () => dropCalls++;
    for (let i = 0; i < 20_000; i++) store.push(i % 100 === 0 ? `\x1b[31mline ${i}\x1b[0m` : `line ${i}`);
    assert.ok(store.size <= 200_000, `size ${store.size}`);
    assert.ok(store.dropped > 0 && store.dropped + store.length === 20_000);
    assert.ok(dropCalls > 0 && dropCalls < 20, `dropping is rare: ${dropCalls} times`);
    assert.equal(store.text(store.first), `line ${store.dropped}`);
    assert.equal(store.text(19_900), "line 19900");
    assert.deepEqual(pieces(store, 19_900), [["line 19900", red]], "colours stay with their line after a drop");
    const text = store.plainText();
    assert.ok(text.startsWith(`line ${store.dropped}\n`) && text.endsWith("line 19998\nline 19999\n"));
    assert.equal(store.outputLines, 20_000, "the count is of every line taken in");
  });

  test("the end of a run's output replaces nothing: its class goes on the last line, out of the count", () => {
    const { ConsoleStore } = mods["console-store"];
    const store = new ConsoleStore();
    store.push("> [./vantrel]", "echo");
    store.push("one");
    store.push("Process finished successfully");
    store.markLast("final ok");
    assert.equal(store.outputLines, 1);
    assert.deepEqual([0, 1, 2].map((i) => store.line(i).cls), ["echo", "", "final ok"]);
  });

  test("width in character cells, for wrapping on the grid", () => {
    const { cellWidth } = mods["console-store"];
    const cases = [
      ["", 0],
      ["abc", 3],
      ["a\tb", 9],
      ["日本語", 6],
      ["e\u0301", 1],
      ["ok 🙂", 5],
      ["\u00e9t\u00e9", 3],
    ];
    for (const [text, cells] of cases) assert.equal(cellWidth(text), cells, JSON.stringify(text));
  });
});

describe("console search", () => {
  test("a query is plain text or an expression, with or without case; a bad expression is said so", () => {
    const { compileQuery, matchRanges } = mods["console-store"];
    const find = (q, text) => {
      const re = compileQuery({ regex: false, matchCase: false, ...q });
      return typeof re === "string" ? re : re === null ? null : matchRanges(re, text);
    };
    assert.deepEqual(find({ text: "a.b" }, "axb a.b"), [4, 7], "plain text: the dot is a dot");
    assert.deepEqual(find({ text: "a.b", regex: true }, "axb a.b"), [0, 3, 4, 7]);
    assert.deepEqual(find({ text: "Err" }, "err ERR"), [0, 3, 4, 7]);
    assert.deepEqual(find({ text: "Err", matchCase: true }, "err ERR Err"), [8, 11]);
    assert.deepEqual(find({ text: "x*", regex: true }, "abxxc"), [2, 4], "an expression that can match nothing finds only real matches");
    assert.equal(find({ text: "" }, "anything"), null);
    assert.match(find({ text: "(", regex: true }, ""), /unterminated group|missing \)/i);
  });

  test("finds every matching line, a slice at a time, and keeps up with lines that come in", () => {
    const { ConsoleStore, LineSearch, compileQuery } = mods["console-store"];
    const store = new ConsoleStore();
    for (let i = 0; i < 10_000; i++) store.push(i % 1000 === 7 ? `\x1b[31mERROR\x1b[0m at ${i}` : `ok ${i}`);
    const search = new LineSearch(store, compileQuery({ text: "^error at", regex: true, matchCase: false }));
    let steps = 0;
    while (!search.done) {
      search.step(3000);
      steps++;
    }
    assert.equal(steps, 4);
    assert.deepEqual(search.hits, [7, 1007, 2007, 3007, 4007, 5007, 6007, 7007, 8007, 9007], "matched on the visible text, not the escape codes");
    store.push("error at the end");
    assert.equal(search.done, false);
    search.step();
    assert.equal(search.hits.at(-1), 10_000);
    search.dropBefore(2000);
    assert.equal(search.hits[0], 2007);
  });
});

describe("stream pacing", () => {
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
