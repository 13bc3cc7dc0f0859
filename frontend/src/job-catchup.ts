// One console's view of a job's numbered output lines. The job stream keeps
// each job's newest lines only, so a page that reads more slowly than a
// burst is written, or that opens a console late, finds line numbers missing.
// The missing range is fetched from the job's log and given out before the
// live lines that came meanwhile, so the console gets every line once and in
// order. Only what the log does not hold (it is cut at its size limit, or
// gone) is replaced by a note that says so.

/** A range of a job's lines as the log served it. */
export interface LogLines {
  lines: string[];
  /** Output lines the log holds now. */
  held: number;
  /** More may still come: the job runs and its log is not cut. */
  growing: boolean;
}

export type FetchLines = (from: number, to: number) => Promise<LogLines>;

/** Live lines held while the log is read; past this, they are read from the log as well. */
const HOLD_LINES = 10_000;
/** Times a request that got no answer is tried again before its lines are given up. */
const RETRIES = 5;
/** Lines asked of the log at once (the server may send fewer). */
const CHUNK_LINES = 20_000;

export class LineCatchUp {
  /** The next line number owed to the console. */
  private next = 1;
  /** The last line number to read from the log (none while it is below `next`). */
  private to = 0;
  /** Live lines to+1 … to+held.length, waiting for the log's. */
  private held: string[] = [];
  private reading = false;
  private stopped = false;
  private onDone: (() => void) | undefined;

  constructor(
    private readonly fetchLines: FetchLines,
    private readonly emit: (texts: string[]) => void,
    private readonly note: (count: number, why: string) => string,
    private readonly pause: (ms: number) => Promise<void> = (ms) => new Promise((r) => setTimeout(r, ms)),
  ) {}

  /** Line n of the job, from the job stream. */
  line(n: number, text: string): void {
    if (this.stopped) return;
    const expected = this.to + 1 + this.held.length;
    if (n < expected) return; // had already
    if (!this.catching() && n === this.next) {
      this.emit([text]);
      this.next++;
      this.to = n;
      return;
    }
    if (n > expected) {
      // A gap: what was held goes to the log's range with it.
      this.to = n - 1;
      this.held = [];
    }
    this.held.push(text);
    if (this.held.length > HOLD_LINES) {
      this.to += this.held.length;
      this.held = [];
    }
    this.catchUp();
  }

  /** The job has written `total` lines so far: any not had yet are read from the log. */
  upTo(total: number): void {
    if (this.stopped || total <= this.to + this.held.length) return;
    this.to = total;
    this.held = [];
    this.catchUp();
  }

  /** The job ended after `total` lines; `done` runs once all of them are out. */
  end(total: number, done: () => void): void {
    if (this.stopped) return;
    this.onDone = done;
    this.upTo(total);
    if (!this.catching()) this.finish();
  }

  stop(): void {
    this.stopped = true;
    this.held = [];
  }

  private catching(): boolean {
    return this.reading || this.to >= this.next;
  }

  private catchUp(): void {
    if (this.reading) return;
    this.reading = true;
    void this.read().finally(() => {
      this.reading = false;
    });
  }

  private async read(): Promise<void> {
    let waits = 0;
    let failures = 0;
    while (!this.stopped && this.next <= this.to) {
      const from = this.next;
      const to = Math.min(this.to, from + CHUNK_LINES - 1);
      let got: LogLines;
      try {
        got = await this.fetchLines(from, to);
      } catch (e) {
        if (this.stopped) return;
        // No answer at all (status 0): the server may be back in a moment.
        if ((e as { status?: unknown }).status === 0 && ++failures <= RETRIES) {
          await this.pause(500 * failures);
          continue;
        }
        this.skip(this.to, `the job's log could not be read (${e instanceof Error ? e.message : String(e)})`);
        continue;
      }
      failures = 0;
      if (this.stopped) return;
      const lines = got.lines.slice(0, to - from + 1);
      if (lines.length > 0) {
        this.emit(lines);
        this.next += lines.length;
        waits = 0;
      }
      if (lines.length < to - from + 1) {
        // The reply's own size bound: ask for the rest.
        if (lines.length > 0 && got.held >= this.next) continue;
        if (got.growing) {
          // The stream carries a line a moment before the file has it.
          await this.pause(Math.min(1000, 50 * ++waits));
          continue;
        }
        // What the log does not hold will not come.
        this.skip(this.to, "the job's log does not hold them (it was cut at its size limit, or could not be written)");
      }
    }
    if (this.stopped) return;
    if (this.held.length > 0) {
      this.emit(this.held);
      this.next += this.held.length;
      this.to = this.next - 1;
      this.held = [];
    }
    if (this.onDone && this.next > this.to) this.finish();
  }

  private skip(through: number, why: string): void {
    const count = through - this.next + 1;
    if (count > 0) this.emit([this.note(count, why)]);
    this.next = through + 1;
  }

  private finish(): void {
    const done = this.onDone;
    this.onDone = undefined;
    this.stopped = true;
    done?.();
  }
}
