// The screen side of a console: a scrolling frame as tall as all its lines,
// of which only the rows in view exist as elements. Rows have one fixed
// height; a long line wraps on a grid of character cells, so its row count
// follows from its width in cells and is worked out once per window width.
import type { ConsoleStore } from "./console-store";
import { matchRanges } from "./console-store";

/**
 * Browsers cap an element's height at a few tens of millions of pixels; past
 * this the frame is drawn shorter and a scroll position maps to a row in
 * proportion.
 */
const MAX_FRAME_PX = 8_000_000;

export interface Highlight {
  re: RegExp;
  /** The line of the current match, or -1. */
  current: number;
}

export class ConsoleView {
  private readonly spacer: HTMLElement;
  private readonly layer: HTMLElement;
  private readonly probe: HTMLElement;
  private rowPx = 0;
  private cols = 0;
  /** Room above the first row and below the last. */
  private readonly padTop = 8;
  private readonly padBottom = 8;
  /** Lines shown: every line of the store, or only these (a filter). */
  private only: number[] | null = null;
  /** pre[k]: rows before the k-th line shown; one more entry than lines covered. */
  private pre = new Float64Array(1024);
  private covered = 0;
  /** The store's first line when `pre` was built. */
  private preFirst = 0;
  private frame: number | undefined;
  private lastKey = "";
  private highlight: Highlight | null = null;
  private measured = false;

  constructor(
    private readonly store: ConsoleStore,
    readonly output: HTMLElement,
    /** Called after each frame that drew. */
    private readonly onDrawn: () => void,
    /** Whether the view keeps to the newest line. */
    private readonly following: () => boolean = () => false,
  ) {
    this.spacer = document.createElement("div");
    this.spacer.className = "console-spacer";
    this.layer = document.createElement("div");
    this.layer.className = "console-rows";
    this.probe = document.createElement("span");
    this.probe.className = "console-probe";
    this.probe.setAttribute("aria-hidden", "true");
    this.probe.textContent = "0".repeat(64);
    output.append(this.spacer, this.layer);
    output.addEventListener("scroll", () => this.schedule());
    new ResizeObserver(() => {
      this.measured = false;
      this.schedule();
    }).observe(output);
  }

  /** Draws at the next frame; any number of calls before it make one draw. */
  schedule(): void {
    if (this.frame === undefined) this.frame = requestAnimationFrame(() => this.draw());
  }

  /** Resolves after the next frame has drawn. */
  drawn(): Promise<void> {
    return new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(() => resolve())));
  }

  dispose(): void {
    if (this.frame !== undefined) cancelAnimationFrame(this.frame);
    this.frame = undefined;
  }

  /** Shows only these lines (in order), or every line again with null. */
  setFilter(lines: number[] | null): void {
    this.only = lines;
    this.reset();
  }

  /** The filter's list grew at its end. */
  filterGrew(): void {
    this.schedule();
  }

  setHighlight(hl: Highlight | null): void {
    this.highlight = hl;
    this.lastKey = "";
    this.schedule();
  }

  /** Lines were let go at the front: positions start over. */
  reset(): void {
    this.covered = 0;
    this.lastKey = "";
    this.schedule();
  }

  get filtered(): boolean {
    return this.only !== null;
  }

  atEnd(): boolean {
    const o = this.output;
    return o.scrollTop + o.clientHeight >= o.scrollHeight - 4;
  }

  scrollToEnd(): void {
    this.output.scrollTop = this.output.scrollHeight;
  }

  private count(): number {
    return this.only ? this.only.length : this.store.length;
  }

  private lineAt(k: number): number {
    return this.only ? this.only[k]! : this.store.first + k;
  }

  private rowsOf(i: number): number {
    const w = this.store.width(i);
    return w <= this.cols ? 1 : Math.ceil(w / this.cols);
  }

  private measure(): boolean {
    if (this.output.clientHeight === 0) return false;
    this.layer.appendChild(this.probe);
    const cs = getComputedStyle(this.layer);
    const charPx = this.probe.getBoundingClientRect().width / 64;
    this.rowPx = parseFloat(cs.lineHeight) || 19;
    const padL = parseFloat(cs.paddingLeft) || 0;
    const padR = parseFloat(cs.paddingRight) || 0;
    this.probe.remove();
    // A hair under the exact fit: the browser must never fit fewer cells in a row than counted here.
    const cols = Math.max(8, Math.floor((this.layer.clientWidth - padL - padR - 0.5) / Math.max(1, charPx)));
    if (cols !== this.cols) {
      this.cols = cols;
      this.covered = 0;
    }
    this.measured = true;
    return true;
  }

  /** Brings the row positions up to the lines there are now. */
  private sync(): void {
    if (this.only === null && this.preFirst !== this.store.first) this.covered = 0;
    const n = this.count();
    if (n + 1 > this.pre.length) {
      let size = this.pre.length;
      while (size < n + 1) size *= 2;
      const grown = new Float64Array(size);
      grown.set(this.pre.subarray(0, this.covered + 1));
      this.pre = grown;
    }
    if (this.covered === 0) {
      this.pre[0] = 0;
      this.preFirst = this.store.first;
    }
    let rows = this.pre[this.covered]!;
    for (let k = this.covered; k < n; k++) {
      rows += this.rowsOf(this.lineAt(k));
      this.pre[k + 1] = rows;
    }
    this.covered = n;
  }

  /** The index k of the shown line holding row r. */
  private itemAtRow(r: number): number {
    let lo = 0;
    let hi = this.covered;
    while (hi - lo > 1) {
      const mid = (lo + hi) >> 1;
      if (this.pre[mid]! <= r) lo = mid;
      else hi = mid;
    }
    return lo;
  }

  /** Content height in pixels, and the height the frame is actually given. */
  private heights(): [number, number] {
    const content = this.padTop + this.pre[this.covered]! * this.rowPx + this.padBottom;
    return [content, Math.min(content, MAX_FRAME_PX)];
  }

  /** Scrolls so that a line is in the middle of the view; false when it is not shown. */
  reveal(line: number): boolean {
    if (!this.measured && !this.measure()) return false;
    this.sync();
    let k: number;
    if (this.only) {
      k = lowerBound(this.only, line);
      if (this.only[k] !== line) return false;
    } else {
      k = line - this.store.first;
      if (k < 0 || k >= this.covered) return false;
    }
    const [content, frame] = this.heights();
    const view = this.output.clientHeight;
    const target = Math.max(0, this.padTop + this.pre[k]! * this.rowPx - view / 2 + this.rowPx / 2);
    const scrollable = content - view;
    this.spacer.style.height = `${Math.max(0, frame - view)}px`;
    this.output.scrollTop = scrollable <= 0 ? 0 : (Math.min(target, scrollable) / scrollable) * (frame - view);
    this.schedule();
    return true;
  }

  private draw(): void {
    this.frame = undefined;
    if (!this.measured && !this.measure()) return;
    this.sync();
    const view = this.output.clientHeight;
    const [content, frame] = this.heights();
    const spacerPx = Math.max(0, frame - view);
    if (this.spacer.style.height !== `${spacerPx}px`) this.spacer.style.height = `${spacerPx}px`;
    const maxScroll = frame - view;
    if (this.following() && this.output.scrollTop < maxScroll) this.output.scrollTop = maxScroll;
    const top = maxScroll <= 0 ? 0 : (Math.min(this.output.scrollTop, maxScroll) / maxScroll) * (content - view);
    const n = this.covered;
    const firstRow = Math.max(0, Math.floor((top - this.padTop) / this.rowPx));
    const k0 = n === 0 ? 0 : this.itemAtRow(firstRow);
    let k1 = k0;
    while (k1 < n && this.padTop + this.pre[k1]! * this.rowPx - top < view) k1++;
    const lastLine = n > 0 ? this.lineAt(n - 1) : -1;
    const key = `${top}|${k0}|${k1}|${this.cols}|${n}|${lastLine}|${this.store.line(lastLine).cls}`;
    if (key !== this.lastKey) {
      this.lastKey = key;
      const rows = document.createDocumentFragment();
      for (let k = k0; k < k1; k++) {
        const el = this.lineElement(this.lineAt(k));
        el.style.top = `${this.padTop + this.pre[k]! * this.rowPx - top}px`;
        el.style.height = `${(this.pre[k + 1]! - this.pre[k]!) * this.rowPx}px`;
        rows.appendChild(el);
      }
      this.layer.replaceChildren(rows);
    }
    this.onDrawn();
  }

  private lineElement(i: number): HTMLElement {
    const { text, runs, cls } = this.store.line(i);
    const el = document.createElement("div");
    el.className = cls ? `line ${cls}` : "line";
    const hl = this.highlight;
    const marks = hl ? matchRanges(hl.re, text) : [];
    if (hl && i === hl.current) el.classList.add("current");
    if (text === "") {
      el.textContent = "\u200b";
      return el;
    }
    if (!runs && marks.length === 0) {
      el.textContent = text;
      return el;
    }
    // Cut points: where a colour starts or a match starts or ends.
    const cuts = new Set<number>([0, text.length]);
    const r = runs ?? [];
    for (let j = 0; j < r.length; j += 2) cuts.add(r[j]!);
    for (const m of marks) cuts.add(m);
    const points = [...cuts].filter((p) => p <= text.length).sort((a, b) => a - b);
    let run = -2;
    let mark = 0;
    for (let p = 0; p + 1 < points.length; p++) {
      const from = points[p]!;
      const to = points[p + 1]!;
      if (from === to) continue;
      while (run + 2 < r.length && r[run + 2]! <= from) run += 2;
      while (mark < marks.length && marks[mark + 1]! <= from) mark += 2;
      const css = run >= 0 ? this.store.css(r[run + 1]!) : "";
      const inMark = mark < marks.length && marks[mark]! <= from;
      const piece = text.slice(from, to);
      let node: Node = document.createTextNode(piece);
      if (css) {
        const span = document.createElement("span");
        span.style.cssText = css;
        span.appendChild(node);
        node = span;
      }
      if (inMark) {
        const m = document.createElement("mark");
        m.appendChild(node);
        node = m;
      }
      el.appendChild(node);
    }
    return el;
  }
}

function lowerBound(a: number[], x: number): number {
  let lo = 0;
  let hi = a.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (a[mid]! < x) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}
