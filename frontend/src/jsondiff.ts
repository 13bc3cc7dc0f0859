// Line differences between two JSON documents, in the form the server stores
// them: keys sorted, two-space indentation. Comparing that form makes a save
// that only reorders keys or respells numbers show as no change.
import { h } from "./dom";

/** The stored form of a value: keys in ascending code-unit order, two-space indentation. */
export function canonicalJson(value: unknown): string {
  return JSON.stringify(sortKeys(value), null, 2) ?? "null";
}

function sortKeys(v: unknown): unknown {
  if (Array.isArray(v)) return v.map(sortKeys);
  if (typeof v === "object" && v !== null) {
    const out: Record<string, unknown> = {};
    for (const k of Object.keys(v).sort()) out[k] = sortKeys((v as Record<string, unknown>)[k]);
    return out;
  }
  return v;
}

export type DiffOp = { kind: "same" | "add" | "del"; text: string };

// Above this many cells the middle part is shown as removed and added as a
// whole; a configuration document is far smaller than that.
const MAX_CELLS = 4_000_000;

/** A shortest edit script between two texts, line by line. */
export function lineDiff(before: string, after: string): DiffOp[] {
  const a = before === "" ? [] : before.split("\n");
  const b = after === "" ? [] : after.split("\n");
  let start = 0;
  while (start < a.length && start < b.length && a[start] === b[start]) start++;
  let endA = a.length;
  let endB = b.length;
  while (endA > start && endB > start && a[endA - 1] === b[endB - 1]) {
    endA--;
    endB--;
  }
  const ops: DiffOp[] = a.slice(0, start).map((text) => ({ kind: "same", text }));
  const midA = a.slice(start, endA);
  const midB = b.slice(start, endB);
  const n = midA.length;
  const m = midB.length;
  if (n * m > MAX_CELLS) {
    for (const text of midA) ops.push({ kind: "del", text });
    for (const text of midB) ops.push({ kind: "add", text });
  } else {
    // Longest common subsequence, filled from the end so the walk goes forward.
    const w = m + 1;
    const lcs = new Uint32Array((n + 1) * w);
    for (let i = n - 1; i >= 0; i--) {
      for (let j = m - 1; j >= 0; j--) {
        lcs[i * w + j] = midA[i] === midB[j] ? lcs[(i + 1) * w + j + 1]! + 1 : Math.max(lcs[(i + 1) * w + j]!, lcs[i * w + j + 1]!);
      }
    }
    let i = 0;
    let j = 0;
    while (i < n && j < m) {
      if (midA[i] === midB[j]) {
        ops.push({ kind: "same", text: midA[i++]! });
        j++;
      } else if (lcs[(i + 1) * w + j]! >= lcs[i * w + j + 1]!) {
        ops.push({ kind: "del", text: midA[i++]! });
      } else {
        ops.push({ kind: "add", text: midB[j++]! });
      }
    }
    while (i < n) ops.push({ kind: "del", text: midA[i++]! });
    while (j < m) ops.push({ kind: "add", text: midB[j++]! });
  }
  for (const text of a.slice(endA)) ops.push({ kind: "same", text });
  return ops;
}

export function hasChanges(ops: DiffOp[]): boolean {
  return ops.some((o) => o.kind !== "same");
}

/** The difference as a block of lines; long unchanged stretches are folded to a few lines of context. */
export function diffView(ops: DiffOp[], context = 3): HTMLElement {
  const el = h("pre", { class: "diff", "data-testid": "diff" });
  const near = ops.map(() => false);
  ops.forEach((o, i) => {
    if (o.kind === "same") return;
    for (let k = Math.max(0, i - context); k <= Math.min(ops.length - 1, i + context); k++) near[k] = true;
  });
  let skipped = 0;
  const flushSkipped = () => {
    if (skipped > 0) el.appendChild(h("span", { class: "diff-skip" }, `… ${skipped} unchanged ${skipped === 1 ? "line" : "lines"}\n`));
    skipped = 0;
  };
  ops.forEach((o, i) => {
    if (!near[i]) {
      skipped++;
      return;
    }
    flushSkipped();
    const mark = o.kind === "add" ? "+ " : o.kind === "del" ? "- " : "  ";
    el.appendChild(h("span", { class: `diff-${o.kind}` }, mark + o.text + "\n"));
  });
  flushSkipped();
  if (!hasChanges(ops)) el.appendChild(h("span", { class: "diff-skip" }, "No differences.\n"));
  return el;
}
