// A reader for a standard event stream (the "event:", "id:" and "data:"
// fields), used for the page's one event stream in place of EventSource.
// EventSource hands the page every event of a network read in one task: during a burst
// a read holds thousands of events, and the page stood still for a second
// or more. Read through `paced`, the page gets a turn every few
// milliseconds however fast the events come.

import { StreamDecoder } from "./text-decode";

export interface StreamEvent {
  type: string;
  data: string;
  /** The stream's last event id as of this event ("" while none was sent). */
  lastEventId: string;
}

export class EventStreamParser {
  private rest = "";
  private type = "";
  private data: string[] = [];
  private lastEventId = "";
  /** Reconnection delay the server asked for, in milliseconds. */
  retry: number | undefined;

  /** Feeds decoded text; returns every event it completes. */
  push(text: string): StreamEvent[] {
    const events: StreamEvent[] = [];
    const buf = this.rest === "" ? text : this.rest + text;
    let start = 0;
    for (;;) {
      const nl = buf.indexOf("\n", start);
      if (nl < 0) break;
      let end = nl;
      if (end > start && buf.charCodeAt(end - 1) === 13) end--;
      this.field(buf.slice(start, end), events);
      start = nl + 1;
    }
    this.rest = buf.slice(start);
    return events;
  }

  private field(line: string, events: StreamEvent[]): void {
    if (line === "") {
      if (this.data.length > 0) events.push({ type: this.type || "message", data: this.data.join("\n"), lastEventId: this.lastEventId });
      this.type = "";
      this.data = [];
      return;
    }
    if (line.charCodeAt(0) === 58) return; // ":" a comment
    const colon = line.indexOf(":");
    const name = colon < 0 ? line : line.slice(0, colon);
    let value = colon < 0 ? "" : line.slice(colon + 1);
    if (value.charCodeAt(0) === 32) value = value.slice(1);
    switch (name) {
      case "event":
        this.type = value;
        break;
      case "data":
        this.data.push(value);
        break;
      case "id":
        if (!value.includes("\0")) this.lastEventId = value;
        break;
      case "retry":
        if (/^\d+$/.test(value)) this.retry = Number(value);
        break;
    }
  }
}

/** Reads an event-stream body to its end, calling onEvent for each event. */
export async function readEventStream(
  body: ReadableStream<Uint8Array>,
  parser: EventStreamParser,
  onEvent: (ev: StreamEvent) => void,
): Promise<void> {
  const reader = body.getReader();
  const decoder = new StreamDecoder();
  try {
    for (;;) {
      const { value, done } = await reader.read();
      if (done) break;
      for (const ev of parser.push(decoder.decode(value, { stream: true }))) onEvent(ev);
    }
    // An event cut off without its blank line is not dispatched, as in EventSource.
    parser.push(decoder.decode());
  } finally {
    reader.releaseLock();
  }
}
