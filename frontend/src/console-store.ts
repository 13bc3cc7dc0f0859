// Everything a console keeps of its output: each line's visible text, its
// colour runs and its class, in flat arrays. No element exists for a line
// until it is scrolled into view, so a burst of a million lines costs the
// page a string and a few numbers each, and nothing for the collector to
// finalise.
import { parseAnsi, styleToCss, visibleText, type Style } from "./ansi";

/**
 * Text kept for a console, in characters. A long day of output stays far
 * below it; a program that floods the console for hours loses its oldest
 * lines rather than the tab its memory.
 */
export const MAX_KEPT_CHARS = 64 * 1024 * 1024;

/** Colour runs of a line: pairs of (offset in the text, style id), by offset. */
export type Runs = readonly number[];

export interface StoredLine {
  text: string;
  runs: Runs | undefined;
  cls: string;
}

// eslint-disable-next-line no-control-regex
const simpleText = /^[\x20-\x7e]*$/;

/**
 * Character cells a text takes in a monospace grid: two for the wide
 * characters of East Asian scripts and most emoji, none for combining marks,
 * a tab up to the next multiple of eight.
 */
export function cellWidth(text: string): number {
  if (simpleText.test(text)) return text.length;
  let cells = 0;
  for (const ch of text) {
    const c = ch.codePointAt(0) ?? 0;
    if (c === 9) cells += 8 - (cells % 8);
    else if (c < 0x20 || (c >= 0x7f && c < 0xa0)) continue;
    else if ((c >= 0x300 && c < 0x370) || (c >= 0x200b && c <= 0x200f) || (c >= 0xfe00 && c <= 0xfe0f)) continue;
    else if (isWide(c)) cells += 2;
    else cells += 1;
  }
  return cells;
}

function isWide(c: number): boolean {
  return (
    (c >= 0x1100 && c <= 0x115f) ||
    (c >= 0x2e80 && c <= 0xa4cf) ||
    (c >= 0xac00 && c <= 0xd7a3) ||
    (c >= 0xf900 && c <= 0xfaff) ||
    (c >= 0xfe30 && c <= 0xfe4f) ||
    (c >= 0xff00 && c <= 0xff60) ||
    (c >= 0xffe0 && c <= 0xffe6) ||
    (c >= 0x1f300 && c <= 0x1faff) ||
    (c >= 0x20000 && c <= 0x3fffd)
  );
}

const emptyStyle: Style = {};

export class ConsoleStore {
  /** Lines from `first` on; indexes below it were let go. */
  private texts: string[] = [];
  private cells = new Uint32Array(1024);
  private runs = new Map<number, Runs>();
  private classes = new Map<number, string>();
  private style: Style = emptyStyle;
  private readonly styles: string[] = [""];
  private readonly styleIds = new Map<string, number>([["", 0]]);
  private chars = 0;
  /** Lines let go to stay within the memory bound. */
  dropped = 0;
  /** Lines without a class (the program's own output) taken in, kept or let go. */
  outputLines = 0;
  /** Called with the number of lines let go from the front. */
  onDrop: ((n: number) => void) | undefined;

  constructor(private readonly maxChars = MAX_KEPT_CHARS) {}

  /** Index of the first line kept. */
  get first(): number {
    return this.dropped;
  }

  /** Index after the last line. */
  get end(): number {
    return this.dropped + this.texts.length - this.skipped;
  }

  get length(): number {
    return this.end - this.first;
  }

  get size(): number {
    return this.chars;
  }

  /** Texts at the front of the array that were dropped but not yet cut off it. */
  private skipped = 0;

  /** Adds a line as the program wrote it, escape codes and all. */
  push(raw: string, cls = ""): void {
    const index = this.end;
    const text = visibleText(raw);
    let plain = text;
    if (text.includes("\x1b") || this.style !== emptyStyle) {
      const { segments, end } = parseAnsi(text, this.style);
      this.style = Object.keys(end).length === 0 ? emptyStyle : end;
      plain = "";
      const runs: number[] = [];
      let last = 0;
      for (const seg of segments) {
        const id = this.styleId(styleToCss(seg.style));
        if (id !== last || runs.length === 0) {
          if (id !== 0 || runs.length > 0) runs.push(plain.length, id);
          last = id;
        }
        plain += seg.text;
      }
      if (runs.length > 0) this.runs.set(index, runs);
    }
    this.texts.push(plain);
    const slot = this.texts.length - 1;
    if (slot >= this.cells.length) {
      const grown = new Uint32Array(this.cells.length * 2);
      grown.set(this.cells);
      this.cells = grown;
    }
    this.cells[slot] = cellWidth(plain);
    if (cls !== "") this.classes.set(index, cls);
    else this.outputLines++;
    this.chars += plain.length + 1;
    if (this.chars > this.maxChars) this.dropFront();
  }

  private styleId(css: string): number {
    let id = this.styleIds.get(css);
    if (id === undefined) {
      id = this.styles.length;
      this.styles.push(css);
      this.styleIds.set(css, id);
    }
    return id;
  }

  /** Lets go of the oldest tenth, so that dropping is rare and cheap. */
  private dropFront(): void {
    const target = this.maxChars * 0.9;
    let n = 0;
    while (this.chars > target && this.length - n > 1) {
      const i = this.skipped + n;
      this.chars -= this.texts[i]!.length + 1;
      const g = this.first + n;
      this.runs.delete(g);
      this.classes.delete(g);
      n++;
    }
    this.skipped += n;
    this.dropped += n;
    if (this.skipped * 2 > this.texts.length) {
      this.texts = this.texts.slice(this.skipped);
      this.cells.copyWithin(0, this.skipped, this.skipped + this.texts.length);
      this.skipped = 0;
    }
    this.onDrop?.(n);
  }

  private slot(i: number): number {
    return i - this.dropped + this.skipped;
  }

  text(i: number): string {
    return this.texts[this.slot(i)] ?? "";
  }

  /** Cells the line takes in one row of unbounded width. */
  width(i: number): number {
    return this.cells[this.slot(i)] ?? 0;
  }

  line(i: number): StoredLine {
    return { text: this.text(i), runs: this.runs.get(i), cls: this.classes.get(i) ?? "" };
  }

  css(id: number): string {
    return this.styles[id] ?? "";
  }

  /** Sets the class of the last line. */
  markLast(cls: string): void {
    if (this.length === 0) return;
    const i = this.end - 1;
    if (!this.classes.has(i)) this.outputLines--;
    this.classes.set(i, cls);
  }

  /** The kept lines as plain text, one line feed after each. */
  plainText(): string {
    if (this.length === 0) return "";
    const kept = this.skipped === 0 ? this.texts : this.texts.slice(this.skipped);
    return kept.join("\n") + "\n";
  }
}

/** What to look for: a plain text or a regular expression, with or without case. */
export interface Query {
  text: string;
  regex: boolean;
  matchCase: boolean;
}

/**
 * A query as a regular expression that finds every occurrence, or an error
 * message when the expression is not valid. An empty query finds nothing.
 */
export function compileQuery(q: Query): RegExp | string | null {
  if (q.text === "") return null;
  const source = q.regex ? q.text : q.text.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
  try {
    return new RegExp(source, q.matchCase ? "gu" : "giu");
  } catch (e) {
    return e instanceof Error ? e.message.replace(/^Invalid regular expression: /, "") : String(e);
  }
}

/** The [start, end) ranges of every non-empty occurrence in a text. */
export function matchRanges(re: RegExp, text: string): number[] {
  const out: number[] = [];
  re.lastIndex = 0;
  let m: RegExpExecArray | null;
  while ((m = re.exec(text)) !== null) {
    if (m[0] === "") {
      re.lastIndex++;
      continue;
    }
    out.push(m.index, m.index + m[0].length);
  }
  return out;
}

/** Whether a text holds a non-empty occurrence. */
export function lineMatches(re: RegExp, text: string): boolean {
  return matchRanges(re, text).length > 0;
}

/**
 * The lines of a store that match, found a slice at a time so that a
 * search over a million lines never holds the page for long. New lines are
 * looked at as they come in.
 */
export class LineSearch {
  /** Matching line indexes, in order. */
  hits: number[] = [];
  /** Lines looked at so far: every index below it is decided. */
  private next: number;

  constructor(
    private readonly store: ConsoleStore,
    readonly re: RegExp,
  ) {
    this.next = store.first;
  }

  get done(): boolean {
    return this.next >= this.store.end;
  }

  /** Looks at up to `budget` more lines; returns whether it found any. */
  step(budget = 20_000): boolean {
    const before = this.hits.length;
    if (this.next < this.store.first) this.next = this.store.first;
    const stop = Math.min(this.store.end, this.next + budget);
    for (let i = this.next; i < stop; i++) {
      this.re.lastIndex = 0;
      const t = this.store.text(i);
      if (this.re.test(t) && lineMatches(this.re, t)) this.hits.push(i);
    }
    this.next = stop;
    return this.hits.length > before;
  }

  /** Forgets hits on lines the store let go. */
  dropBefore(first: number): void {
    let k = 0;
    while (k < this.hits.length && this.hits[k]! < first) k++;
    if (k > 0) this.hits.splice(0, k);
  }
}
