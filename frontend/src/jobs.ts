// The server's jobs as this page sees them: the list, and the start, output
// lines and end of every job from the page's one event stream. Every console
// reads its job from here.
import { ApiError, getJobLogLines, getJobs, type JobRecord } from "./api";
import type { Starter } from "./console";
import { pageEvents, type PageEvents } from "./events";
import { nextTask } from "./console-render";
import { LineCatchUp } from "./job-catchup";

/** Lines kept per job in the page until its record says how many (console_lines). */
const DEFAULT_KEPT_LINES = 10_000;
const TRIM_LINES = 2_000;
/** Lines handed to a console per task. */
const FLUSH_LINES = 500;

type Follower = { record(): void; line(n: number, text: string): void; end(record: JobRecord): void };

interface Entry {
  record: JobRecord;
  lines: string[];
  /** The number of the first line held (lines count from 1). */
  firstLine: number;
  followers: Set<Follower>;
}

/** The echo line a run or deploy stream opens with. */
export function echoOf(r: JobRecord): string {
  return r.kind === "run" ? `> [${r.argv.join(" ")}]` : `> ${r.argv.join(" ")}`;
}

export function jobLabel(r: JobRecord): string {
  if (r.kind === "deploy") {
    const host = r.argv.find((a) => a.startsWith("RP_HOST_NAME="))?.slice("RP_HOST_NAME=".length) ?? "";
    return `deploy ${host}`;
  }
  return "vantrel";
}

export class JobStore {
  private readonly entries = new Map<number, Entry>();
  private readonly listeners = new Set<() => void>();
  private readonly endListeners = new Set<(r: JobRecord) => void>();
  /** Starts under way in this page; their jobs get their console from the starter. */
  pendingStarts = 0;
  /** Jobs some console of this page has followed. */
  readonly followed = new Set<number>();

  constructor(private readonly events: PageEvents) {
    events.on("start", (d) => this.onRecord(d as JobRecord, false));
    events.on("end", (d) => this.onRecord(d as JobRecord, true));
    events.on("line", (d) => this.onLine(d as { job: number; n: number; text: string }));
    events.onLive(() => this.changed());
    // The list also knows jobs that started or ended while nothing was read.
    events.onResync(() => void this.refresh());
  }

  /** Whether the page's event stream is open. */
  get live(): boolean {
    return this.events.live;
  }

  /** Merges the server's list (it also knows ended jobs from before this page). */
  async refresh(): Promise<void> {
    let list: JobRecord[];
    try {
      list = await getJobs();
    } catch (e) {
      if (e instanceof ApiError) return;
      throw e;
    }
    for (const r of list) this.upsert(r);
    this.changed();
  }

  onChange(fn: () => void): () => void {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }

  /** Called once for each job that ends while the page follows the stream. */
  onEnd(fn: (r: JobRecord) => void): void {
    this.endListeners.add(fn);
  }

  /** Running first, then the rest; newest first within each. */
  list(): JobRecord[] {
    const all = [...this.entries.values()].map((e) => e.record);
    return all.sort((a, b) => Number(b.state === "running") - Number(a.state === "running") || b.id - a.id);
  }

  get(id: number): JobRecord | undefined {
    return this.entries.get(id)?.record;
  }

  runningCount(): number {
    let n = 0;
    for (const e of this.entries.values()) if (e.record.state === "running") n++;
    return n;
  }

  /**
   * The job's output as a console reads it, a batch of lines at a time: the
   * echo line, every output line in order (what the page does not hold comes from
   * the job's log), and the final event at the end. Aborting the signal
   * leaves the job running on the server.
   */
  follow(id: number, signal: AbortSignal): ReadableStream<string[]> {
    this.followed.add(id);
    let follower: Follower | undefined;
    let reader: LineCatchUp | undefined;
    const drop = () => {
      reader?.stop();
      if (follower) this.entries.get(id)?.followers.delete(follower);
    };
    return new ReadableStream<string[]>({
      start: (controller) => {
        const entry = this.entry(id);
        let open = true;
        // Lines go to the console a few hundred at a time, one piece per
        // task: a burst arrives as many events in a row, and handing each
        // on its own costs more than the console's work on it, while a
        // catch-up from the log gives thousands at once.
        let queued: string[] = [];
        let head = 0;
        let closing = false;
        let flushing = false;
        const flush = async () => {
          while (open && head < queued.length) {
            const n = Math.min(queued.length - head, FLUSH_LINES);
            controller.enqueue(queued.slice(head, head + n));
            head += n;
            if (head < queued.length) await nextTask();
          }
          flushing = false;
          if (!open) return;
          queued = [];
          head = 0;
          if (closing) {
            open = false;
            controller.close();
            drop();
          }
        };
        const out = (texts: string[]) => {
          if (!open) return;
          for (const t of texts) queued.push(t);
          if (flushing) return;
          flushing = true;
          window.setTimeout(() => void flush(), 0);
        };
        const lines = new LineCatchUp(
          (from, to) => getJobLogLines(id, from, to),
          out,
          (count, why) => `[${count} lines missing here: ${why}. The job's log: ${entry.record.log}]`,
        );
        reader = lines;
        let begun = false;
        const finish = (r: JobRecord) => {
          lines.end(r.lines, () => {
            closing = true;
            out([r.end]);
          });
        };
        const begin = () => {
          if (begun) return;
          begun = true;
          out([echoOf(entry.record)]);
          // The lines this page holds; any before them are read from the log.
          entry.lines.forEach((t, i) => lines.line(entry.firstLine + i, t));
          if (entry.record.state === "running") lines.upTo(entry.record.lines);
        };
        follower = {
          record: begin,
          line: (n, t) => lines.line(n, t),
          end: (r) => {
            begin();
            finish(r);
          },
        };
        // The start's reply can come before the job's start event: the
        // console begins once the job's record is known.
        if (entry.record.argv.length > 0) {
          begin();
          if (entry.record.state !== "running") {
            finish(entry.record);
            return;
          }
        } else {
          void this.refresh();
        }
        entry.followers.add(follower);
        signal.addEventListener("abort", () => {
          drop();
          if (!open) return;
          open = false;
          controller.error(new DOMException("Detached", "AbortError"));
        });
      },
      cancel: drop,
    });
  }

  /** A console starter for a job that `request` starts. */
  starter(request: () => Promise<number>): Starter {
    let started: number | undefined;
    const start: Starter = async (signal) => {
      this.pendingStarts++;
      try {
        const id = await request();
        started = id;
        return this.follow(id, signal);
      } finally {
        this.pendingStarts--;
        this.changed();
      }
    };
    start.record = () => (started === undefined ? undefined : this.get(started));
    return start;
  }

  private entry(id: number): Entry {
    let e = this.entries.get(id);
    if (!e) {
      // Known by its id only until its record comes.
      e = {
        record: { id, kind: "run", argv: [], started: Date.now(), state: "running", ended: null, end: "", ok: null, stopped_by: null, lines: 0, sessions: [], log: `/api/jobs/${id}/log` },
        lines: [],
        firstLine: 1,
        followers: new Set(),
      };
      this.entries.set(id, e);
    }
    return e;
  }

  private upsert(r: JobRecord): Entry {
    const e = this.entry(r.id);
    // A list fetched before the end event must not bring an ended job back.
    if (e.record.state !== "running" && r.state === "running") return e;
    const wasRunning = e.record.state === "running";
    e.record = r;
    for (const f of [...e.followers]) f.record();
    if (wasRunning && r.state !== "running") {
      for (const f of [...e.followers]) f.end(r);
    }
    return e;
  }

  private onLine({ job, n, text }: { job: number; n: number; text: string }): void {
    const e = this.entry(job);
    const expected = e.firstLine + e.lines.length;
    if (e.lines.length > 0 && n > expected) {
      // The server keeps a window of each job's newest lines; a burst that
      // outran this page's reading left some behind. Each console reads
      // them from the log; the page holds only what follows the gap.
      e.lines = [];
    }
    if (e.lines.length === 0) e.firstLine = n;
    e.lines.push(text);
    // Trimmed a block at a time: moving the whole window for every line
    // of a burst would cost more than the rest of the line's handling.
    const kept = e.record.console_lines ?? DEFAULT_KEPT_LINES;
    if (e.lines.length > kept + TRIM_LINES) {
      e.lines.splice(0, e.lines.length - kept);
      e.firstLine = n - kept + 1;
    }
    if (e.record.state === "running") e.record.lines = Math.max(e.record.lines, n);
    for (const f of e.followers) f.line(n, text);
  }

  private onRecord(record: JobRecord, ended: boolean): void {
    const before = this.entries.get(record.id)?.record.state;
    this.upsert(record);
    if (ended && before === "running") {
      for (const fn of this.endListeners) fn(record);
    }
    this.changed();
  }

  private changed(): void {
    for (const fn of this.listeners) fn();
  }
}

let store: JobStore | undefined;

/** The page's one job store. */
export function jobStore(): JobStore {
  if (!store) {
    store = new JobStore(pageEvents());
  }
  return store;
}
