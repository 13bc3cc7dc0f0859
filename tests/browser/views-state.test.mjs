// What the Boards and Configuration views decide, run in node without a
// page: filters, order and paging of boards, list edits, the reboot watch,
// and the configuration's save plan, drafts and undo.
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
  dir = mkdtempSync(join(tmpdir(), "webui-views-"));
  for (const name of ["boards-state", "config-state"]) {
    buildSync({ entryPoints: [join(root, "frontend", "src", "views", `${name}.ts`)], bundle: true, format: "esm", platform: "neutral", outfile: join(dir, `${name}.mjs`), logLevel: "error" });
    mods[name] = await import(pathToFileURL(join(dir, `${name}.mjs`)).href);
  }
});
after(() => rmSync(dir, { recursive: true, force: true }));

const fleet = [
  { name: "Bravo", host: "rp-b.lab", user: "root", status: "active", tx_status: "transmitting", last_checked: "2026-12-18 10:00:05" },
  { name: "alpha", host: "rp-a.lab", user: "pi", status: "offline", tx_status: "unknown", last_checked: "2026-12-18 10:00:01" },
  { host: "rp-c.lab", user: "root" },
  { name: "Delta", host: "rp-d.lab", user: "root", status: "standby", tx_status: "idle", last_checked: "2026-12-18 09:59:00" },
  { name: "Echo", host: "rp-e.lab", user: "root", status: "rebooting", last_checked: "yesterday" },
];
const filter = (f) => ({ query: "", status: "all", tx: "all", sort: "list", ...f });
const titles = (items) => items.map((it) => it.d.name ?? it.d.host);

describe("boards on show", () => {
  test("search and filters let through exactly the boards they name", () => {
    const { boardItems, shownBoards } = mods["boards-state"];
    const cases = [
      [{}, ["Bravo", "alpha", "rp-c.lab", "Delta", "Echo"]],
      [{ query: "pi@rp-a" }, ["alpha"]],
      [{ query: "root" }, ["Bravo", "rp-c.lab", "Delta", "Echo"]],
      [{ query: "rp-" }, ["Bravo", "alpha", "rp-c.lab", "Delta", "Echo"]],
      [{ status: "offline" }, ["alpha"]],
      // Neither checked nor a state the monitor writes.
      [{ status: "unchecked" }, ["rp-c.lab", "Echo"]],
      // No transmitter state at all counts as unknown.
      [{ tx: "unknown" }, ["alpha", "rp-c.lab", "Echo"]],
      [{ tx: "transmitting", status: "active" }, ["Bravo"]],
      [{ tx: "transmitting", status: "standby" }, []],
      [{ query: "nowhere" }, []],
    ];
    for (const [f, want] of cases) assert.deepEqual(titles(shownBoards(boardItems(fleet), filter(f))), want, JSON.stringify(f));
  });

  test("each order sorts as its label says and keeps the list's order among equals", () => {
    const { boardItems, shownBoards } = mods["boards-state"];
    const cases = [
      ["name", ["alpha", "Bravo", "Delta", "Echo", "rp-c.lab"]],
      ["host", ["alpha", "Bravo", "rp-c.lab", "Delta", "Echo"]],
      // Offline first, then not checked (in list order), standby, active.
      ["status", ["alpha", "rp-c.lab", "Echo", "Delta", "Bravo"]],
      // Never checked and unreadable times count as oldest.
      ["checked", ["rp-c.lab", "Echo", "Delta", "alpha", "Bravo"]],
    ];
    for (const [sort, want] of cases) assert.deepEqual(titles(shownBoards(boardItems(fleet), filter({ sort }))), want, sort);
  });

  test("pages stay inside the list, whatever page was asked for", () => {
    const { pageOf } = mods["boards-state"];
    const cases = [
      // count, asked, page, pages, from, to, info
      [0, 0, 0, 1, 0, 0, "1–0 of 0"],
      [50, 1, 0, 1, 0, 50, "1–50 of 50"],
      [51, 1, 1, 2, 50, 51, "51–51 of 51"],
      [120, 5, 2, 3, 100, 120, "101–120 of 120"],
      [120, -1, 0, 3, 0, 50, "1–50 of 120"],
    ];
    for (const [count, asked, ...want] of cases) {
      const p = pageOf(count, asked);
      assert.deepEqual([p.page, p.pages, p.from, p.to, p.info], want, `${count} boards, page ${asked}`);
    }
  });

  test("the same board twice keeps two keys; a selection acts only on boards that can be reached", () => {
    const { boardItems, selectedDevices, boardCounts } = mods["boards-state"];
    const list = [{ host: "h", user: "u" }, { host: "h", user: "u", name: "again" }, { host: "", user: "u" }, { host: "k" }];
    const items = boardItems(list);
    assert.equal(new Set(items.map((it) => it.key)).size, 4);
    assert.deepEqual(selectedDevices(items, new Set(items.map((it) => it.key))), [list[0], list[1]]);
    assert.deepEqual(boardCounts(fleet), { total: 5, active: 1, standby: 1, offline: 1, unchecked: 2, transmitting: 1 });
  });

  test("a check made in the last minute says whether a board transmits, an older one does not", () => {
    const { isTransmitting } = mods["boards-state"];
    const idleByMonitor = { host: "h", user: "u", tx_status: "idle" };
    const now = 1_000_000;
    const check = (ago, tx) => ({ at: now - ago, r: { status: "active", tx_status: tx } });
    assert.equal(isTransmitting(idleByMonitor, check(10_000, "transmitting"), now), true);
    assert.equal(isTransmitting({ ...idleByMonitor, tx_status: "transmitting" }, check(10_000, "idle"), now), false);
    assert.equal(isTransmitting(idleByMonitor, check(61_000, "transmitting"), now), false);
    assert.equal(isTransmitting({ ...idleByMonitor, tx_status: "transmitting" }, undefined, now), true);
  });
});

describe("board list edits", () => {
  const stored = [
    { host: "rp-a.lab", user: "root", name: "A", status: "active", note: "kept" },
    { host: "rp-b.lab", user: "root" },
  ];

  test("add, edit and remove change only their entry and keep keys the panel does not know", () => {
    const { withBoard, withoutBoard } = mods["boards-state"];
    assert.deepEqual(withBoard(stored, null, undefined, { host: "rp-c.lab", user: "pi", name: "" }), [...stored, { host: "rp-c.lab", user: "pi" }]);
    assert.deepEqual(withBoard(stored, 0, stored[0], { host: "rp-a.lab", user: "pi", name: "" }), [{ host: "rp-a.lab", user: "pi", status: "active", note: "kept" }, stored[1]]);
    assert.deepEqual(withBoard(stored, 1, stored[1], { host: "rp-b2.lab", user: "root", name: "B" }), [stored[0], { host: "rp-b2.lab", user: "root", name: "B" }]);
    assert.deepEqual(withoutBoard(stored, 0, { host: "rp-a.lab", user: "root", name: "A" }), [stored[1]]);
  });

  test("an edit is refused when the list changed under it or would name a board twice", () => {
    const { withBoard, withoutBoard, CHANGED } = mods["boards-state"];
    const seenA = { host: "rp-a.lab", user: "root", name: "A" };
    const cases = [
      [() => withoutBoard(stored, 1, seenA), CHANGED],
      [() => withoutBoard(stored, 5, seenA), CHANGED],
      [() => withBoard(stored, 1, seenA, { host: "rp-x.lab", user: "root", name: "" }), CHANGED],
      [() => withBoard(stored, null, undefined, { host: "RP-B.lab", user: "pi", name: "" }), "RP-B.lab is already on the list."],
      [() => withBoard(stored, 0, seenA, { host: "rp-b.lab", user: "root", name: "A" }), "rp-b.lab is already on the list."],
    ];
    for (const [run, want] of cases) assert.equal(run(), want, run.toString());
  });
});

describe("reboot watch", () => {
  const up = { status: "active", tx_status: "idle" };
  const off = { status: "offline", tx_status: "unknown" };

  /** Answers the checks in turn (the last one repeats) and tells how the watch ends. */
  function follow(answers) {
    const { rebootWatch, nextRebootCheck, rebootChecked } = mods["boards-state"];
    let w = rebootWatch();
    const at = [];
    for (;;) {
      const n = nextRebootCheck(w);
      if ("verdict" in n) return { at, end: n.verdict, noted: n.noted };
      at.push(n.at);
      const step = rebootChecked(w, answers[Math.min(at.length, answers.length) - 1], n.at);
      if (step.back) return { at, end: step.note };
      w = step.watch;
    }
  }

  test("a board counts as back only after it was seen down", () => {
    const cases = [
      [[up, up, null, off, up], 5, "Back up 25 s after the reboot: "],
      [[null, up], 2, "Back up 10 s after the reboot: "],
      [[up], 11, "It kept answering for 90 s: the reboot does not seem to have happened."],
      [[up, off], 11, "No sign of it after 90 s: the board went down and has not come back."],
      [[null], 11, "No sign of it after 90 s: the board went down and has not come back."],
    ];
    for (const [answers, checks, end] of cases) {
      const got = follow(answers);
      assert.equal(got.end, end, JSON.stringify(answers));
      assert.equal(got.at.length, checks, JSON.stringify(answers));
    }
    assert.deepEqual(follow([up]).at, [5, 10, 15, 20, 25, 30, 40, 50, 60, 75, 90]);
  });

  test("each check says where the board stands", () => {
    const { rebootWatch, rebootChecked } = mods["boards-state"];
    const first = rebootChecked(rebootWatch(), up, 5);
    assert.equal(first.note, "Still answering 5 s after the reboot; waiting for it to go down…");
    const down = rebootChecked(first.watch, null, 10);
    assert.equal(down.note, "Down: not answering 10 s after the reboot. Waiting for it to come back…");
    assert.equal(rebootChecked(down.watch, off, 15).back, false);
  });

  test("a failed interrupt is read from the kind the server named: nothing running, unreachable, the time limit, or anything else", () => {
    const { interruptFailure } = mods["boards-state"];
    assert.deepEqual(interruptFailure("nothing-running"), { kind: "nothing" });
    assert.deepEqual(interruptFailure("unreachable"), { kind: "unreachable" });
    assert.deepEqual(interruptFailure("timeout"), { kind: "timeout", said: "Failed to interrupt: the board did not answer within 30 s." });
    assert.deepEqual(interruptFailure("failed"), { kind: "other" });
    assert.deepEqual(interruptFailure(undefined), { kind: "other" });
  });
});

describe("configuration save plan", () => {
  const base = '[{"name": "a", "gain": 1.50}, {"name": "b"}]';

  test("nothing to save only when both the edits and the stored file already hold the values", () => {
    const { planSave } = mods["config-state"];
    // Key order and number spelling are no change.
    assert.equal(planSave([{ gain: 1.5, name: "a" }, { name: "b" }], base, '[{"gain":1.5,"name":"a"},{"name":"b"}]').kind, "nothing");
    const mine = planSave([{ name: "a", gain: 2 }, { name: "b" }], base, base);
    assert.equal(mine.kind, "review");
    assert.equal(mine.review.base, mine.review.current);
    assert.deepEqual(mine.review.removed, []);
    // Someone else saved what the edits hold: still asked, so the operator sees it happened.
    const theirs = planSave([{ name: "a", gain: 2 }, { name: "b" }], base, '[{"name":"a","gain":2},{"name":"b"}]');
    assert.equal(theirs.kind, "review");
    assert.notEqual(theirs.review.base, theirs.review.current);
    assert.equal(theirs.review.mine, theirs.review.current);
  });

  test("names the stored entries a save would take away, by name or else by place", () => {
    const { planSave } = mods["config-state"];
    const current = JSON.stringify([{ name: "a" }, { name: "b" }, { x: 1 }, { x: 2 }]);
    const cases = [
      [[{ name: "b" }, { x: 1 }], ["“a”", "entry 3", "entry 4"]],
      [[{ name: "a" }, { name: "b" }, { x: 1 }], ["entry 4"]],
      [[{ x: 9 }, { name: "a" }, { name: "b" }, { x: 1 }], []],
      [[], ["“a”", "“b”", "entry 3", "entry 4"]],
    ];
    for (const [mine, removed] of cases) {
      const plan = planSave(mine, current, current);
      assert.deepEqual(plan.review.removed, removed, JSON.stringify(mine));
      assert.equal(plan.review.currentCount, 4);
    }
  });

  test("a single object is stored as a list of one, and said so when it replaces several entries", () => {
    const { planSave } = mods["config-state"];
    const many = planSave({ name: "solo" }, base, base);
    assert.deepEqual(many.stored, [{ name: "solo" }]);
    assert.equal(many.review.singleObject, true);
    assert.equal(planSave({ name: "solo" }, '[{"name":"x"}]', '[{"name":"x"}]').review.singleObject, false);
  });

  test("a stored file that is not JSON is compared as text and has no entries to lose", () => {
    const { planSave } = mods["config-state"];
    const plan = planSave([{ name: "a" }], "{broken", "{broken");
    assert.equal(plan.review.current, "{broken");
    assert.equal(plan.review.currentCount, 0);
    assert.deepEqual(plan.review.removed, []);
  });
});

describe("configuration drafts and undo", () => {
  test("a draft of this tab comes back, one of another tab is offered, a changed file is noticed", () => {
    const { draftOnLoad, changedSinceDraft } = mods["config-state"];
    const draft = { base: '[{"b": 1, "a": 2.0}]', mode: "form", text: "[]", savedAt: 1, tab: "t1" };
    assert.deepEqual([draftOnLoad(draft, "t1"), draftOnLoad(draft, "t2"), draftOnLoad(null, "t1")], ["restore", "offer", "none"]);
    assert.equal(changedSinceDraft(draft, '[{"a":2,"b":1}]'), false);
    assert.equal(changedSinceDraft(draft, '[{"a":3,"b":1}]'), true);
  });

  test("an undone deletion puts the field or entry back in its place", () => {
    const { removeField, removeEntry, withUndo } = mods["config-state"];
    const item = { name: "x", gain: 1, mode: "fast", on: true };
    const undo = removeField(item, "mode", "x");
    assert.equal(undo.text, "Removed “mode” from x.");
    item.added = 0;
    delete item.gain;
    undo.restore();
    assert.deepEqual(Object.keys(item), ["name", "mode", "on", "added"]);
    assert.equal(item.mode, "fast");

    const list = [{ n: 1 }, { n: 2 }, { n: 3 }];
    const second = list[1];
    const back = removeEntry(list, second, "Entry 2");
    assert.equal(removeEntry(list, second, "Entry 2"), null);
    list.splice(1, 1);
    back.restore();
    // The list got shorter meanwhile: the entry goes last.
    assert.deepEqual(list, [{ n: 1 }, { n: 2 }]);

    let stack = [];
    for (let i = 0; i < 25; i++) stack = withUndo(stack, { text: String(i), restore() {} });
    assert.deepEqual([stack.length, stack[0].text, stack[19].text], [20, "5", "24"]);
  });

  test("fields keep the order they were edited in after the server sorted them", () => {
    const { fieldOrder, inFieldOrder } = mods["config-state"];
    const order = fieldOrder([{ z: 1, a: 2 }, "odd", { m: 1 }]);
    assert.deepEqual(JSON.stringify(inFieldOrder([{ a: 2, new: 0, z: 1 }, "odd", { m: 1 }, { q: 1 }], order)), '[{"z":1,"a":2,"new":0},"odd",{"m":1},{"q":1}]');
  });

  test("a number field says why its text is not a number", () => {
    const { numberProblem } = mods["config-state"];
    const cases = [
      ["  ", "Enter a number."],
      ["1,5", "“1,5” is not a number: write the decimal point as “.” (1.5)."],
      ["-,25", "“-,25” is not a number: write the decimal point as “.” (-.25)."],
      ["1,000,000", "“1,000,000” is not a number."],
      ["abc", "“abc” is not a number."],
    ];
    for (const [text, want] of cases) assert.equal(numberProblem(text), want, text);
  });
});
