// The server's jobs as this page sees them: the list, and one event stream
// (/api/jobs/events) that carries every job's start, output lines and end.
// Every console reads its job from here, so the page holds one connection
// for all of them, however many run.
import { ApiError, getJobLogLines, getJobs, type JobRecord } from "./api";
import type { Starter } from "./console";
import { paced } from "./console-render";
import { EventStreamParser, readEventStream, type StreamEvent } from "./event-stream";
import { LineCatchUp } from "./job-catchup";
import { encodeEvent } from "./sse";

/** Lines kept per job in the page, as many as the server keeps. */
const KEPT_LINES = 10_000;
const TRIM_LINES = 2_000;
/** Lines handed to a console per task. */
const FLUSH_LINES = 500;

type Follower = { record(): void; line(n: number, text: string): void; end(record: JobRecord): void };

const encoder = new TextEncoder();

/** Lines as the "data: ..." events of a run or deploy stream, in one piece. */
function encodeLines(texts: string[]): Uint8Array {
  if (texts.length === 1) return encodeEvent(texts[0] ?? "");
  let s = "";
  for (const t of texts) s += `data: ${t}\n\n`;
  return encoder.encode(s);
}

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
  private source: AbortController | null = null;
  private lastId = 0;
  private retryTimer: number | undefined;
  /** Whether the job stream is open. */
  live = false;
  /** Starts under way in this page; their jobs get their console from the starter. */
  pendingStarts = 0;
  /** Jobs some console of this page has followed. */
  readonly followed = new Set<number>();

  connect(): void {
    if (this.source) return;
    const ctl = new AbortController();
    this.source = ctl;
    void this.stream(ctl);
  }

  /**
   * Reads the job stream until it ends, then connects again: after the
   * server's retry delay when an open stream broke off, after a longer
   * pause when it was refused or got no answer. The list request sends the
   * page to the login page when the session is gone.
   */
  private async stream(ctl: AbortController): Promise<void> {
    const parser = new EventStreamParser();
    let opened = false;
    try {
      const headers: Record<string, string> = { Accept: "text/event-stream" };
      if (this.lastId > 0) headers["Last-Event-ID"] = String(this.lastId);
      const res = await fetch("/api/jobs/events", { headers, credentials: "same-origin", cache: "no-store", signal: ctl.signal });
      if (res.ok && res.body) {
        opened = true;
        this.live = true;
        this.changed();
        void this.refresh();
        await readEventStream(paced(res.body), parser, (ev) => this.onEvent(ev));
      } else {
        void res.body?.cancel().catch(() => undefined);
      }
    } catch {
      // Broken off or no answer: connect again below.
    }
    if (this.source !== ctl) return;
    this.source = null;
    this.live = false;
    this.changed();
    window.clearTimeout(this.retryTimer);
    this.retryTimer = window.setTimeout(
      () => {
        if (!opened) void this.refresh();
        this.connect();
      },
      opened ? (parser.retry ?? 2000) : 3000,
    );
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
   * The job's output as the event-stream bytes a console reads: the echo
   * line, every output line in order (what the page does not hold comes from
   * the job's log), and the final event at the end. Aborting the signal
   * leaves the job running on the server.
   */
  follow(id: number, signal: AbortSignal): ReadableStream<Uint8Array> {
    this.followed.add(id);
    let follower: Follower | undefined;
    let reader: LineCatchUp | undefined;
    const drop = () => {
      reader?.stop();
      if (follower) this.entries.get(id)?.followers.delete(follower);
    };
    return new ReadableStream<Uint8Array>({
      start: (controller) => {
        const entry = this.entry(id);
        let open = true;
        // Lines go to the console a few hundred at a time, one piece per
        // task: a burst arrives as many events in a row, and encoding each
        // on its own costs more than the console's work on it, while a
        // catch-up from the log gives thousands at once.
        let queued: string[] = [];
        let head = 0;
        let closing = false;
        let timer: number | undefined;
        const flush = () => {
          timer = undefined;
          if (!open) return;
          const n = Math.min(queued.length - head, FLUSH_LINES);
          if (n > 0) controller.enqueue(encodeLines(queued.slice(head, head + n)));
          head += n;
          if (head < queued.length) {
            timer = window.setTimeout(flush, 0);
            return;
          }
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
          timer ??= window.setTimeout(flush, 0);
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
          window.clearTimeout(timer);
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
    return async (signal) => {
      this.pendingStarts++;
      try {
        const id = await request();
        return this.follow(id, signal);
      } finally {
        this.pendingStarts--;
        this.changed();
      }
    };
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

  private onEvent(ev: StreamEvent): void {
    const type = ev.type;
    if (type !== "start" && type !== "line" && type !== "end") return;
    const id = Number(ev.lastEventId);
    // After a reconnect without our last id the server replays; skip what came already.
    if (Number.isFinite(id) && id > 0) {
      if (id <= this.lastId) return;
      this.lastId = id;
    }
    let data: unknown;
    try {
      data = JSON.parse(ev.data);
    } catch {
      return;
    }
    if (type === "line") {
      const { job, n, text } = data as { job: number; n: number; text: string };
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
      if (e.lines.length > KEPT_LINES + TRIM_LINES) {
        e.lines.splice(0, e.lines.length - KEPT_LINES);
        e.firstLine = n - KEPT_LINES + 1;
      }
      if (e.record.state === "running") e.record.lines = Math.max(e.record.lines, n);
      for (const f of e.followers) f.line(n, text);
      return;
    }
    const record = data as JobRecord;
    const before = this.entries.get(record.id)?.record.state;
    this.upsert(record);
    if (type === "end" && before === "running") {
      for (const fn of this.endListeners) fn(record);
    }
    this.changed();
  }

  private changed(): void {
    for (const fn of this.listeners) fn();
  }
}

let store: JobStore | undefined;

/** The page's one job store, connected on first use. */
export function jobStore(): JobStore {
  if (!store) {
    store = new JobStore();
    store.connect();
  }
  return store;
}
