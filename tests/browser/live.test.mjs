// The page's event stream and what the live views make of it, run in node:
// resuming and starting over, probes laid over an older board list, the
// monitor's note, and the audit trail's pages, filter and links.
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
  dir = mkdtempSync(join(tmpdir(), "webui-live-"));
  for (const [name, path] of [["events", "events.ts"], ["boards", "views/boards-live.ts"], ["activity", "views/activity-model.ts"]]) {
    buildSync({ entryPoints: [join(root, "frontend", "src", path)], bundle: true, format: "esm", platform: "neutral", outfile: join(dir, `${name}.mjs`), logLevel: "error" });
    mods[name] = await import(pathToFileURL(join(dir, `${name}.mjs`)).href);
  }
});
after(() => rmSync(dir, { recursive: true, force: true }));

/** A fake server: each fetch answers with the next body and records the request's headers. */
function fakeServer(bodies) {
  const asked = [];
  const pending = [...bodies];
  const fetchFn = async (path, init) => {
    asked.push({ path, lastId: init.headers["Last-Event-ID"] });
    const body = pending.shift();
    if (body === undefined) return new Promise(() => {});
    return new Response(body, { status: 200, headers: { "Content-Type": "text/event-stream" } });
  };
  return { asked, fetchFn };
}

const ev = (id, kind, data) => `id: ${id}\nevent: ${kind}\ndata: ${JSON.stringify(data)}\n\n`;
const until = async (fn) => {
  for (let i = 0; i < 200 && !fn(); i++) await new Promise((r) => setTimeout(r, 10));
  assert.ok(fn());
};

describe("page event stream", () => {
  test("resumes from the last id, skips a repeat, fetches the state again on each opening and on reset", async () => {
    const { asked, fetchFn } = fakeServer([
      "retry: 1\n\n" + ev(1, "line", { n: 1 }) + ev(2, "line", { n: 2 }),
      // The replay repeats 2 by mistake; it must not reach the views twice.
      "retry: 1\n\n" + ev(2, "line", { n: 2 }) + ev(3, "line", { n: 3 }) + 'event: reset\ndata: {"first":40}\n\n' + ev(40, "line", { n: 40 }),
      "retry: 1\n\n" + ev(39, "line", { n: 39 }) + ev(41, "line", { n: 41 }) + ev(42, "board", { host: "b" }),
    ]);
    const events = new mods.events.PageEvents("/api/events", fetchFn);
    const got = [];
    let resyncs = 0;
    events.on("line", (d) => got.push(d.n));
    events.on("board", (d) => got.push(d.host));
    events.onResync(() => resyncs++);
    events.connect();
    await until(() => got.length >= 6);
    events.close();
    assert.deepEqual(got, [1, 2, 3, 40, 41, "b"]);
    assert.deepEqual(asked.slice(0, 3).map((a) => a.lastId), [undefined, "2", "40"]);
    // One per opening and one for the reset.
    assert.equal(resyncs, 4);
  });

  test("data that is not JSON is dropped, the stream goes on", () => {
    const events = new mods.events.PageEvents("/x", async () => new Promise(() => {}));
    const got = [];
    events.on("audit", (d) => got.push(d));
    events.dispatch({ type: "audit", data: "{not json", lastEventId: "1" });
    events.dispatch({ type: "audit", data: '{"id":2}', lastEventId: "2" });
    assert.deepEqual(got, [{ id: 2 }]);
  });
});

describe("live boards", () => {
  const probe = (host, status, last_checked, extra = {}) => ({ host, user: "root", status, tx_status: "idle", last_checked, time: "2026-12-18T05:00:00.000Z", seconds: 0.4, ...extra });

  test("a probe is laid over the fetched list until the file is as new", () => {
    const { Probes, boardProbeOf } = mods.boards;
    const probes = new Probes();
    probes.note(boardProbeOf(probe("a", "active", "2026-12-18 06:00:10")));
    probes.note(boardProbeOf(probe("b", "offline", "2026-12-18 06:00:10")));
    const file = [
      { host: "a", user: "root", status: "standby", last_checked: "2026-12-18 06:00:00", name: "kept" },
      { host: "b", user: "root", status: "active", last_checked: "2026-12-18 06:00:20" },
      { host: "a", user: "pi", status: "standby", last_checked: "" },
    ];
    const shown = probes.overlay(file);
    assert.deepEqual(shown.map((d) => [d.status, d.last_checked, d.name]), [
      ["active", "2026-12-18 06:00:10", "kept"],
      ["active", "2026-12-18 06:00:20", undefined],
      ["standby", "", undefined],
    ]);
    // b's file entry was newer: its probe is forgotten; a's stays until the file catches up.
    assert.equal(probes.get(file[1]), undefined);
    assert.equal(probes.get(file[0]).status, "active");
  });

  test("events of the wrong shape are refused", () => {
    const { boardProbeOf } = mods.boards;
    for (const bad of [null, "x", [], { status: "active" }, { host: 3, status: "active" }]) assert.equal(boardProbeOf(bad), null);
    assert.equal(boardProbeOf({ host: "h", status: "active", seconds: "1" }).seconds, null);
  });

  test("the note gives the last cycle's length and names the setting when cycles run long", () => {
    const { cycleSummary, emptyMonitorState, monitorStateOf, withCycle } = mods.boards;
    const now = Date.parse("2026-12-18T06:00:00Z");
    let s = monitorStateOf({ parallel: 1, period_seconds: 30, last_cycle: { started: "x", seconds: 2.25, boards: 3 }, running_since: null });
    const cases = [
      [s, /last cycle took 2\.3 s \(3 boards\)\.$/, false],
      [withCycle(s, { phase: "end", started: "y", parallel: 1, boards: 200, seconds: 612 }), /took 10 min 12 s \(200 boards\).*longer than 30 s.*MONITOR_PARALLEL in \.env \(now 1\)/, true],
      [withCycle(s, { phase: "start", started: "2026-12-18T05:59:15Z", parallel: 4 }), /under way has run for 45 s.*MONITOR_PARALLEL.*\(now 4\)/, true],
      [withCycle(s, { phase: "start", started: "2026-12-18T05:59:50Z", parallel: 1 }), /took 2\.3 s \(3 boards\)\.$/, false],
      [emptyMonitorState(), /first cycle has not ended yet\.$/, false],
    ];
    for (const [state, re, slow] of cases) {
      const got = cycleSummary(state, now);
      assert.match(got.text, re);
      assert.equal(got.slow, slow, got.text);
    }
    s = withCycle(s, { phase: "bogus" });
    assert.equal(s.last.seconds, 2.25);
  });
});

describe("activity", () => {
  const entry = (id, action, details = {}) => ({ id, time: "2026-12-18T05:00:00.000Z", action, outcome: "ok", address: "127.0.0.1", who: "open", ...details });

  test("pages are checked, merged newest first, each entry once", () => {
    const { auditPageOf, mergeEntries } = mods.activity;
    const first = auditPageOf({ entries: [entry(5, "run"), { id: "x", action: "run" }, entry(4, "stop"), null], next: 4 });
    assert.deepEqual(first.entries.map((e) => e.id), [5, 4]);
    assert.equal(first.next, 4);
    const older = auditPageOf({ entries: [entry(4, "stop"), entry(2, "login")], next: null });
    assert.deepEqual(mergeEntries(mergeEntries([entry(6, "logout")].map((e) => auditPageOf({ entries: [e] }).entries[0]), first.entries), older.entries).map((e) => e.id), [6, 5, 4, 2]);
    assert.equal(older.next, null);
    assert.equal(auditPageOf({ entries: "no" }), null);
  });

  test("filter by action and by board or job; links where the entry names one", () => {
    const { auditEntryOf, matches, linksOf, detailText } = mods.activity;
    const run = auditEntryOf(entry(1, "run", { argv: ["./vantrel", "-x"], job: 12 }));
    const reboot = auditEntryOf(entry(2, "reboot", { host: "rp-bench.local", user: "root" }));
    const del = auditEntryOf(entry(3, "session-delete", { session: "2026-12-18_05-00-00" }));
    const login = auditEntryOf(entry(4, "login", { session: "a1b2c3" }));
    const cases = [
      [{ action: "", subject: "" }, [1, 2, 3, 4]],
      [{ action: "reboot", subject: "" }, [2]],
      [{ action: "", subject: "12" }, [1]],
      [{ action: "", subject: "job #12" }, [1]],
      [{ action: "", subject: "1" }, []],
      [{ action: "", subject: "BENCH" }, [2]],
      [{ action: "", subject: "2026-12-18" }, [3]],
      [{ action: "", subject: "a1b2" }, []],
      [{ action: "run", subject: "bench" }, []],
    ];
    for (const [f, want] of cases) {
      assert.deepEqual([run, reboot, del, login].filter((e) => matches(e, f)).map((e) => e.id), want, JSON.stringify(f));
    }
    assert.deepEqual(linksOf(run), [{ kind: "job", label: "job #12", href: "#/run/job/12" }]);
    assert.deepEqual(linksOf(reboot), [{ kind: "board", label: "rp-bench.local", href: "#/boards/rp-bench.local" }]);
    assert.deepEqual(linksOf(del), [{ kind: "session", label: "2026-12-18_05-00-00", href: "#/data/2026-12-18_05-00-00" }]);
    assert.deepEqual(linksOf(login), []);
    assert.equal(detailText(run), "argv: ./vantrel -x");
    assert.equal(detailText(login), "session: a1b2c3");
  });
});
