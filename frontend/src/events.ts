// The page's one connection to the server's event stream (/api/events): job
// output, board probes, monitor cycles, list changes and the audit trail all
// come over it. Views subscribe by kind. Whenever the page may have missed
// something (each time the stream opens, and when the server says this page
// fell behind with a "reset" event) the views are asked to fetch their state
// again, so what they show never depends on an unbroken connection.
import { paced } from "./console-render";
import { EventStreamParser, readEventStream, type StreamEvent } from "./event-stream";

export type EventHandler = (data: unknown) => void;

type Fetch = (input: string, init: RequestInit) => Promise<Response>;

export class PageEvents {
  /** Whether the stream is open now. */
  live = false;
  private readonly handlers = new Map<string, Set<EventHandler>>();
  private readonly liveListeners = new Set<(live: boolean) => void>();
  private readonly resyncListeners = new Set<() => void>();
  private source: AbortController | null = null;
  private retryTimer: ReturnType<typeof setTimeout> | undefined;
  private lastId = 0;

  constructor(
    private readonly path = "/api/events",
    private readonly fetchFn: Fetch = (input, init) => fetch(input, init),
  ) {}

  /** Calls `fn` with the parsed data of every event of this kind; returns the unsubscribe. */
  on(kind: string, fn: EventHandler): () => void {
    let set = this.handlers.get(kind);
    if (!set) {
      set = new Set();
      this.handlers.set(kind, set);
    }
    set.add(fn);
    return () => set.delete(fn);
  }

  onLive(fn: (live: boolean) => void): () => void {
    this.liveListeners.add(fn);
    return () => this.liveListeners.delete(fn);
  }

  /** Called whenever events may have been missed: fetch the state again. */
  onResync(fn: () => void): () => void {
    this.resyncListeners.add(fn);
    return () => this.resyncListeners.delete(fn);
  }

  connect(): void {
    if (this.source) return;
    const ctl = new AbortController();
    this.source = ctl;
    void this.stream(ctl);
  }

  /** Stops reading and does not connect again. */
  close(): void {
    clearTimeout(this.retryTimer);
    this.source?.abort();
    this.source = null;
    this.setLive(false);
  }

  /**
   * Reads the stream until it ends, then connects again: after the server's
   * retry delay when an open stream broke off, after a longer pause when it
   * was refused or got no answer.
   */
  private async stream(ctl: AbortController): Promise<void> {
    const parser = new EventStreamParser();
    let opened = false;
    try {
      const headers: Record<string, string> = { Accept: "text/event-stream" };
      if (this.lastId > 0) headers["Last-Event-ID"] = String(this.lastId);
      const res = await this.fetchFn(this.path, { headers, credentials: "same-origin", cache: "no-store", signal: ctl.signal });
      if (res.ok && res.body) {
        opened = true;
        this.setLive(true);
        this.resync();
        await readEventStream(paced(res.body), parser, (ev) => this.dispatch(ev));
      } else {
        void res.body?.cancel().catch(() => undefined);
      }
    } catch {
      // Broken off or no answer: connect again below.
    }
    if (this.source !== ctl) return;
    this.source = null;
    this.setLive(false);
    clearTimeout(this.retryTimer);
    this.retryTimer = setTimeout(() => this.connect(), opened ? (parser.retry ?? 2000) : 3000);
  }

  /** Hands one event to its subscribers; the stream reader calls it for each. */
  dispatch(ev: StreamEvent): void {
    if (ev.type === "reset") {
      // The server no longer holds what this page missed: fetch the state again.
      this.resync();
      return;
    }
    // Ids only grow, also across the server's restarts, so an id already
    // seen is a repeat.
    const id = Number(ev.lastEventId);
    if (Number.isSafeInteger(id) && id > 0) {
      if (id <= this.lastId) return;
      this.lastId = id;
    }
    const set = this.handlers.get(ev.type);
    if (!set || set.size === 0) return;
    let data: unknown;
    try {
      data = JSON.parse(ev.data);
    } catch {
      return;
    }
    for (const fn of set) fn(data);
  }

  private resync(): void {
    for (const fn of this.resyncListeners) fn();
  }

  private setLive(live: boolean): void {
    if (this.live === live) return;
    this.live = live;
    for (const fn of this.liveListeners) fn(live);
  }
}

let page: PageEvents | undefined;

/** The page's one event stream, connected on first use. */
export function pageEvents(): PageEvents {
  if (!page) {
    page = new PageEvents();
    page.connect();
  }
  return page;
}
