// Line differences between two JSON documents, in the form the server stores
// them: keys sorted, two-space indentation. Comparing that form makes a save
// that only reorders keys or respells numbers show as no change.
import { h } from "./dom";

/**
 * The stored form of a value, byte for byte as the server writes it: keys in
 * ascending code point order (the byte order of their UTF-8), two-space
 * indentation, "[]" and "{}" for empty containers, and <, >, &, U+2028 and
 * U+2029 escaped inside strings.
 */
export function canonicalJson(value: unknown): string {
  return storedText(value, "");
}

const ESCAPES: Record<string, string> = { "<": "\\u003c", ">": "\\u003e", "&": "\\u0026", "\u2028": "\\u2028", "\u2029": "\\u2029" };

function storedString(s: string): string {
  // Half of a surrogate pair on its own is stored as U+FFFD.
  const whole = s.replace(/[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/g, "\uFFFD");
  return JSON.stringify(whole).replace(/[<>&\u2028\u2029]/g, (c) => ESCAPES[c] ?? c);
}

/** Code point order; the default sort compares UTF-16 units, which puts U+E000..U+FFFF after astral characters. */
export function byCodePoint(a: string, b: string): number {
  const x = [...a];
  const y = [...b];
  for (let i = 0; i < Math.min(x.length, y.length); i++) {
    const d = x[i]!.codePointAt(0)! - y[i]!.codePointAt(0)!;
    if (d !== 0) return d;
  }
  return x.length - y.length;
}

function storedText(v: unknown, indent: string): string {
  if (v === null || v === undefined || typeof v === "function") return "null";
  if (typeof v === "string") return storedString(v);
  if (typeof v === "number") return Number.isFinite(v) ? JSON.stringify(v) : "null";
  if (typeof v === "boolean") return String(v);
  const inner = `${indent}  `;
  if (Array.isArray(v)) {
    if (v.length === 0) return "[]";
    return `[\n${v.map((x) => inner + storedText(x, inner)).join(",\n")}\n${indent}]`;
  }
  // Written in this order whatever order the object iterates in (a
  // JavaScript object puts keys like "10" first).
  const o = v as Record<string, unknown>;
  const keys = Object.keys(o).sort(byCodePoint);
  if (keys.length === 0) return "{}";
  return `{\n${keys.map((k) => `${inner}${storedString(k)}: ${storedText(o[k], inner)}`).join(",\n")}\n${indent}}`;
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
