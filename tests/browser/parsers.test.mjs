// The console's own parsers, run in node: the event-stream reader, a job's
// outcome and the ANSI colour interpreter, bundled from the front end's sources.
import assert from "node:assert/strict";
import { mkdtempSync, rmSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { pathToFileURL } from "node:url";
import { root } from "./harness.mjs";

const { buildSync } = createRequire(new URL("../../frontend/package.json", import.meta.url))("esbuild");
let outcome;
let ansi;
let jobStream;
let textDecode;
let dir;

before(async () => {
  dir = mkdtempSync(join(tmpdir(), "webui-parsers-"));
  for (const name of ["outcome", "ansi", "event-stream", "text-decode"]) {
    buildSync({ entryPoints: [join(root, "frontend", "src", `${name}.ts`)], bundle: true, format: "esm", platform: "neutral", outfile: join(dir, `${name}.mjs`), logLevel: "error" });
  }
  outcome = await import(pathToFileURL(join(dir, "outcome.mjs")).href);
  ansi = await import(pathToFileURL(join(dir, "ansi.mjs")).href);
  jobStream = await import(pathToFileURL(join(dir, "event-stream.mjs")).href);
  textDecode = await import(pathToFileURL(join(dir, "text-decode.mjs")).href);
});
after(() => rmSync(dir, { recursive: true, force: true }));

function streamOf(chunks) {
  return new ReadableStream({
    start(c) {
      for (const ch of chunks) c.enqueue(typeof ch === "string" ? new TextEncoder().encode(ch) : ch);
      c.close();
    },
  });
}

describe("outcome of a job", () => {
  const outcomes = [
    ["Process finished successfully", { kind: "success" }],
    ["Process finished with error: exit status 3", { kind: "error", detail: "exit status 3" }],
    ["Process finished with error: signal: killed", { kind: "error", detail: "signal: killed" }],
    ['Failed to start command: exec: "x": executable file not found in $PATH', { kind: "start-failure", detail: 'exec: "x": executable file not found in $PATH' }],
    ["Error creating stdout pipe: too many open files", { kind: "start-failure", detail: "too many open files" }],
    ["Process finished successfully!", { kind: "lost" }],
    ["[ 50%] t=5 s", { kind: "lost" }],
    [undefined, { kind: "lost" }],
  ];
  for (const [last, want] of outcomes) {
    test(`outcome of ${JSON.stringify(last)}`, () => assert.deepEqual(outcome.outcomeOf(last), want));
  }
});

describe("stream decoding", () => {
  // Plain ASCII is decoded by the page's own code, the rest by TextDecoder:
  // however the bytes are cut, the text must be TextDecoder's.
  const cases = {
    ascii: new TextEncoder().encode("line 1\nline 2 \x1b[32mgreen\x1b[0m\n"),
    "characters of two, three and four bytes": new TextEncoder().encode("ab µV 測定 🙂 cd"),
    "a byte-order mark at the start and within": new Uint8Array([0xef, 0xbb, 0xbf, 0x61, 0x62, 0xef, 0xbb, 0xbf, 0x63]),
    "a byte-order mark after plain text": new Uint8Array([0x61, 0x62, 0xef, 0xbb, 0xbf, 0x63]),
    "bytes that are not UTF-8": new Uint8Array([0x61, 0xff, 0x62, 0xe2, 0x82, 0x63, 0xc0, 0x80, 0xf0, 0x9f, 0x64, 0x80, 0x80, 0x65]),
    "a character cut off at the end": new Uint8Array([0x61, 0x62, 0xf0, 0x9f, 0x99]),
    "continuation bytes that finish a character begun before": new Uint8Array([0x61, 0xf0, 0x9f, 0x99, 0x82, 0x80, 0x62]),
  };
  for (const [name, bytes] of Object.entries(cases)) {
    test(`${name}, cut anywhere into three pieces`, () => {
      const want = new TextDecoder().decode(bytes);
      for (let i = 0; i <= bytes.length; i++) {
        for (let j = i; j <= bytes.length; j++) {
          const d = new textDecode.StreamDecoder();
          const got = d.decode(bytes.subarray(0, i), { stream: true }) + d.decode(bytes.subarray(i, j), { stream: true }) + d.decode(bytes.subarray(j), { stream: true }) + d.decode();
          assert.equal(got, want, `cut at ${i} and ${j}`);
        }
      }
    });
  }
});

describe("job stream", () => {
  async function jobEventsOf(chunks) {
    const parser = new jobStream.EventStreamParser();
    const out = [];
    await jobStream.readEventStream(streamOf(chunks), parser, (e) => out.push(e));
    return { events: out, retry: parser.retry };
  }

  test("fields, comments and line ends as a server sends them, cut anywhere", async () => {
    const body =
      "retry: 2000\n\n" +
      ": keep-alive\n\n" +
      'id: 7\nevent: line\ndata: {"job":1,"n":1,"text":"µV 測定"}\n\n' +
      "event: start\r\ndata: a\r\ndata:b\r\n\r\n" +
      "id: 9\ndata\nevent: end\n\n" +
      "event: nothing\n\n" +
      "id: 10\nevent: line\ndata: cut off";
    const want = [
      { type: "line", data: '{"job":1,"n":1,"text":"µV 測定"}', lastEventId: "7" },
      // The id holds until the next one comes.
      { type: "start", data: "a\nb", lastEventId: "7" },
      { type: "end", data: "", lastEventId: "9" },
    ];
    const whole = await jobEventsOf([body]);
    assert.deepEqual(whole, { events: want, retry: 2000 });
    const bytes = new TextEncoder().encode(body);
    for (let cut = 1; cut < bytes.length; cut++) {
      assert.deepEqual(await jobEventsOf([bytes.slice(0, cut), bytes.slice(cut)]), whole, `cut at byte ${cut}`);
    }
  });
});

describe("ANSI colours", () => {
  const styled = (line, start) => ansi.parseAnsi(line, start).segments.map((s) => [s.text, ansi.styleToCss(s.style)]);

  const cases = [
    ["plain", "no codes", [["no codes", ""]]],
    ["basic colour and reset", "\x1b[32mok\x1b[0m done", [["ok", "color:#3fb950"], [" done", ""]]],
    ["bold red, then bold off keeps the colour", "\x1b[1;31mE\x1b[22mx", [["E", "color:#ff7b72;font-weight:700"], ["x", "color:#ff7b72"]]],
    ["bright and background", "\x1b[93;44mw", [["w", "color:#e3b341;background:#58a6ff"]]],
    ["256 colours", "\x1b[38;5;196mr\x1b[38;5;244mg", [["r", "color:rgb(255,0,0)"], ["g", "color:rgb(128,128,128)"]]],
    ["true colour", "\x1b[38;2;10;20;30mt", [["t", "color:rgb(10,20,30)"]]],
    ["empty parameters mean reset", "\x1b[31ma\x1b[mb", [["a", "color:#ff7b72"], ["b", ""]]],
    ["cursor and erase codes are dropped", "50%\x1b[K\x1b[2A!", [["50%", ""], ["!", ""]]],
    ["a lone escape is dropped", "a\x1bb", [["a", ""], ["b", ""]]],
  ];
  for (const [name, line, want] of cases) {
    test(name, () => assert.deepEqual(styled(line), want));
  }

  test("a colour set on one line carries over to the next", () => {
    const first = ansi.parseAnsi("\x1b[36mstart", {});
    assert.deepEqual(styled("next\x1b[0m end", first.end), [["next", "color:#39c5cf"], [" end", ""]]);
  });

  test("text after a carriage return replaces the line, as in a terminal", () => {
    assert.equal(ansi.visibleText("10%\r20%\r30%"), "30%");
    assert.equal(ansi.visibleText("done\r"), "done");
    assert.equal(ansi.visibleText("plain"), "plain");
  });
});
