// The output side of a console: the lines kept for Copy and Download, and
// the few thousand of them that are on screen. A program can print hundreds
// of thousands of lines in a few seconds; the page must stay responsive
// meanwhile, so the screen is updated once per animation frame, within a
// small time budget, and lines that would scroll out of the window before
// they are ever seen are not drawn at all.
import { parseAnsi, stripAnsi, styleToCss, visibleText, type Style } from "./ansi";

/** Lines on screen; older ones leave the window (Copy and Download keep them). */
export const MAX_DOM_LINES = 5000;
/** Lines per block element: trimming drops whole blocks, and layout stays local to a block. */
const BLOCK_LINES = 250;
/**
 * Work per frame: a time budget for building lines, and a cap on their
 * number, since laying them out comes after and costs about as much again.
 */
const FRAME_BUDGET_MS = 5;
const FRAME_MAX_LINES = 150;
/**
 * Text kept in the browser for Copy and Download, in characters. A long day
 * of output stays far below it; a program that floods the console for hours
 * loses its oldest lines rather than the tab its memory.
 */
export const MAX_KEPT_CHARS = 64 * 1024 * 1024;
const KEPT_BLOCK = 4096;

/**
 * Every line of a run as plain text, oldest first, for Copy and Download.
 * Lines are kept in blocks; a full block is joined into one text, which
 * costs less memory than its lines and leaves little to do at copy time.
 */
export class LineStore {
  private done: string[] = [];
  private doneLines: number[] = [];
  private current: string[] = [];
  private chars = 0;
  /** Lines let go to stay within the memory bound. */
  dropped = 0;

  constructor(private readonly maxChars = MAX_KEPT_CHARS) {}

  push(line: string): void {
    const plain = line.includes("\x1b") ? stripAnsi(line) : line;
    this.current.push(plain);
    this.chars += plain.length + 1;
    if (this.current.length >= KEPT_BLOCK) {
      this.done.push(this.current.join("\n"));
      this.doneLines.push(this.current.length);
      this.current = [];
    }
    while (this.chars > this.maxChars && this.done.length > 0) {
      this.chars -= this.done.shift()!.length + 1;
      this.dropped += this.doneLines.shift()!;
    }
  }

  get length(): number {
    return this.doneLines.reduce((n, k) => n + k, 0) + this.current.length;
  }

  get size(): number {
    return this.chars;
  }

  /** The kept lines as plain text, escape codes removed, one line feed after each. */
  plainText(): string {
    const parts = this.current.length > 0 ? [...this.done, this.current.join("\n")] : this.done;
    return parts.length === 0 ? "" : parts.join("\n") + "\n";
  }
}

/**
 * The screen's side. Lines are written into their block as markup, a frame's
 * worth at once: the parser builds the elements without a script object for
 * each, so lines that scroll out of the window and are trimmed leave nothing
 * behind for the script engine's collector to finalise. Built one by one
 * from script, every trimmed line left such an object, and a burst left tens
 * of thousands of them to sweep up in a single task.
 */
export class OutputRenderer {
  /** Lines not yet drawn, from `head` on; a class only for lines that have one. */
  private pending: string[] = [];
  private classes = new Map<number, string>();
  private head = 0;
  private frame: number | undefined;
  private ansi: Style = {};
  private plain = true;
  private domLines = 0;
  /** Lines that are no longer (or never were) on screen. */
  offScreen = 0;
  /** Output lines (those without a class) drawn or passed over so far. */
  outputShown = 0;
  /** Whether the last line drawn was an output line. */
  private lastWasOutput = false;

  constructor(
    private readonly output: HTMLElement,
    /** Called after each frame that changed the screen. */
    private readonly onDrawn: () => void,
  ) {}

  push(line: string, cls: string): void {
    if (cls !== "") this.classes.set(this.pending.length, cls);
    this.pending.push(line);
    // Far more waiting than the window can show: the older part would be
    // trimmed as soon as drawn, so only its colour state is carried on.
    if (this.pending.length - this.head > 2 * MAX_DOM_LINES) this.skip(this.pending.length - this.head - MAX_DOM_LINES);
    this.schedule();
  }

  /** Sets the class of the last line, drawn or not. */
  markLast(cls: string): void {
    if (this.pending.length > this.head) {
      this.classes.set(this.pending.length - 1, cls);
      return;
    }
    const block = this.output.lastElementChild;
    const last = block?.lastElementChild;
    if (!last) return;
    last.className = `line ${cls}`;
    if (this.lastWasOutput) this.outputShown--;
    this.lastWasOutput = false;
  }

  private drainWaiters: Array<() => void> = [];

  /** Resolves once every line pushed so far is on screen (or skipped as too old to show). */
  drained(): Promise<void> {
    if (this.waiting === 0) return Promise.resolve();
    return new Promise((resolve) => this.drainWaiters.push(resolve));
  }

  private wake(): void {
    const waiters = this.drainWaiters;
    this.drainWaiters = [];
    for (const fn of waiters) fn();
  }

  get waiting(): number {
    return this.pending.length - this.head;
  }

  dispose(): void {
    if (this.frame !== undefined) cancelAnimationFrame(this.frame);
    this.frame = undefined;
    this.pending = [];
    this.classes.clear();
    this.head = 0;
    this.wake();
  }

  private schedule(): void {
    if (this.frame === undefined) this.frame = requestAnimationFrame(() => this.draw());
  }

  /** Takes the next waiting line off the queue: its text and class. */
  private take(): [string, string] {
    const i = this.head++;
    const cls = this.classes.get(i);
    if (cls === undefined) {
      this.outputShown++;
      return [this.pending[i]!, ""];
    }
    this.classes.delete(i);
    return [this.pending[i]!, cls];
  }

  private skip(n: number): void {
    for (let k = 0; k < n; k++) {
      const [line] = this.take();
      if (line.includes("\x1b")) this.setStyle(parseAnsi(visibleText(line), this.ansi).end);
    }
    this.offScreen += n;
    this.compact();
  }

  private compact(): void {
    if (this.head > 4096 && this.head * 2 > this.pending.length) {
      this.pending = this.pending.slice(this.head);
      if (this.classes.size > 0) {
        const moved = new Map<number, string>();
        for (const [i, c] of this.classes) moved.set(i - this.head, c);
        this.classes = moved;
      }
      this.head = 0;
    }
  }

  private draw(): void {
    this.frame = undefined;
    const start = performance.now();
    if (this.waiting > MAX_DOM_LINES) this.skip(this.waiting - MAX_DOM_LINES);
    let block = this.output.lastElementChild;
    let room = block ? BLOCK_LINES - block.childElementCount : 0;
    let html = "";
    let drawn = 0;
    while (this.head < this.pending.length) {
      if (room === 0) {
        if (block && html !== "") block.insertAdjacentHTML("beforeend", html);
        html = "";
        this.output.insertAdjacentHTML("beforeend", '<div class="lines"></div>');
        block = this.output.lastElementChild;
        room = BLOCK_LINES;
      }
      const [line, cls] = this.take();
      html += this.lineHtml(line, cls);
      this.lastWasOutput = cls === "";
      room--;
      drawn++;
      if (drawn >= FRAME_MAX_LINES || ((drawn & 63) === 0 && performance.now() - start > FRAME_BUDGET_MS)) break;
    }
    if (block && html !== "") block.insertAdjacentHTML("beforeend", html);
    this.domLines += drawn;
    while (this.domLines > MAX_DOM_LINES) {
      const first = this.output.firstElementChild;
      if (!first || first === block) break;
      const n = first.childElementCount;
      first.remove();
      this.domLines -= n;
      this.offScreen += n;
    }
    this.compact();
    const done = this.head >= this.pending.length;
    if (done) {
      this.pending = [];
      this.classes.clear();
      this.head = 0;
    } else {
      this.schedule();
    }
    this.onDrawn();
    if (done) this.wake();
  }

  private setStyle(s: Style): void {
    this.ansi = s;
    this.plain = styleToCss(s) === "";
  }

  /** One line as markup: a div of class "line", coloured runs as spans. */
  private lineHtml(line: string, cls: string): string {
    const open = cls ? `<div class="line ${escapeHtml(cls)}">` : '<div class="line">';
    const text = visibleText(line);
    if (this.plain && !text.includes("\x1b")) return `${open}${text === "" ? "\u200b" : escapeHtml(text)}</div>`;
    const { segments, end } = parseAnsi(text, this.ansi);
    this.setStyle(end);
    let body = segments.length === 0 ? "\u200b" : "";
    for (const seg of segments) {
      const css = styleToCss(seg.style);
      body += css ? `<span style="${escapeHtml(css)}">${escapeHtml(seg.text)}</span>` : escapeHtml(seg.text);
    }
    return `${open}${body}</div>`;
  }
}

const htmlSpecial = /[&<>"\0]/;
const htmlSpecials = /[&<>"\0]/g;
const htmlEntity: Record<string, string> = { "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "\0": "" };

/** Text as markup that reads back as the same text (a NUL, never drawn, is left out). */
export function escapeHtml(text: string): string {
  return htmlSpecial.test(text) ? text.replace(htmlSpecials, (c) => htmlEntity[c]!) : text;
}

/** Gives the browser a turn: to draw, and to take input. */
function nextTask(): Promise<void> {
  const sched = (globalThis as { scheduler?: { yield?: () => Promise<void> } }).scheduler;
  if (sched?.yield) return sched.yield();
  return new Promise((resolve) => {
    const ch = new MessageChannel();
    ch.port1.onmessage = () => {
      ch.port1.close();
      resolve();
    };
    ch.port2.postMessage(null);
  });
}

/**
 * Passes a byte stream on unchanged, in pieces of at most `piece` bytes, and
 * hands the page back to the browser whenever the reader has worked for a
 * few milliseconds. A network read during a burst can bring a megabyte at
 * once; taken whole, it becomes one task that blocks the page for seconds.
 */
export function paced(body: ReadableStream<Uint8Array>, sliceMs = 4, piece = 16 * 1024): ReadableStream<Uint8Array> {
  const reader = body.getReader();
  let rest: Uint8Array = new Uint8Array(0);
  let since = performance.now();
  return new ReadableStream<Uint8Array>(
    {
      // Called when the reader asks for more, so the time since the last
      // turn includes the reader's work on the previous piece.
      async pull(ctl) {
        if (performance.now() - since > sliceMs) {
          await nextTask();
          since = performance.now();
        }
        while (rest.length === 0) {
          const asked = performance.now();
          const { value, done } = await reader.read();
          if (done) {
            ctl.close();
            return;
          }
          rest = value;
          // A read that waited gave the page its turn meanwhile. One that was
          // answered at once from what had piled up did not: a backlog of
          // reads is worked through within the same slice, however long.
          const now = performance.now();
          if (now - asked > 1) since = now;
        }
        const n = Math.min(piece, rest.length);
        ctl.enqueue(rest.subarray(0, n));
        rest = rest.subarray(n);
      },
      cancel(reason) {
        return reader.cancel(reason);
      },
    },
    { highWaterMark: 0 },
  );
}
