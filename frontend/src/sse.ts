// Reads an event-stream body of "data: ...\n\n" events. EventSource cannot
// POST, so the run and deploy streams are parsed here. The server sends each
// output line unescaped, so a carriage return inside a line is kept as is
// instead of being treated as a line break the way a generic SSE parser would.

import { StreamDecoder } from "./text-decode";

export class EventSplitter {
  private buffer = "";

  /** Feeds decoded text; returns the data of every event completed by it. */
  push(text: string): string[] {
    this.buffer += text;
    const events: string[] = [];
    let end: number;
    while ((end = this.buffer.indexOf("\n\n")) >= 0) {
      events.push(dataOf(this.buffer.slice(0, end)));
      this.buffer = this.buffer.slice(end + 2);
    }
    return events;
  }

  /** What is left when the stream ends: a last event cut off without its blank line. */
  finish(): string[] {
    const rest = this.buffer.replace(/\n$/, "");
    this.buffer = "";
    return rest === "" ? [] : [dataOf(rest)];
  }
}

function dataOf(block: string): string {
  if (block.startsWith("data: ")) return block.slice(6);
  if (block.startsWith("data:")) return block.slice(5);
  return block;
}

export async function readEvents(
  body: ReadableStream<Uint8Array>,
  onEvent: (data: string) => void,
): Promise<void> {
  const reader = body.getReader();
  const decoder = new StreamDecoder();
  const splitter = new EventSplitter();
  try {
    for (;;) {
      const { value, done } = await reader.read();
      if (done) break;
      for (const ev of splitter.push(decoder.decode(value, { stream: true }))) onEvent(ev);
    }
    for (const ev of splitter.push(decoder.decode())) onEvent(ev);
    for (const ev of splitter.finish()) onEvent(ev);
  } finally {
    reader.releaseLock();
  }
}

export type Outcome =
  | { kind: "success" }
  | { kind: "error"; detail: string }
  | { kind: "start-failure"; detail: string }
  | { kind: "lost" };

const endings: Array<[string, (rest: string) => Outcome]> = [
  ["Process finished successfully", () => ({ kind: "success" })],
  ["Process finished with error: ", (rest) => ({ kind: "error", detail: rest })],
  ["Failed to start command: ", (rest) => ({ kind: "start-failure", detail: rest })],
  ["Error creating stdout pipe: ", (rest) => ({ kind: "start-failure", detail: rest })],
  ["Error creating stderr pipe: ", (rest) => ({ kind: "start-failure", detail: rest })],
];

/**
 * The outcome is told only by the stream's last event; a program may print
 * the same words itself earlier on, so only the event that ended it counts.
 */
export function outcomeOf(lastEvent: string | undefined): Outcome {
  if (lastEvent === undefined) return { kind: "lost" };
  for (const [prefix, make] of endings) {
    if (prefix.endsWith(" ") ? lastEvent.startsWith(prefix) : lastEvent === prefix) {
      return make(lastEvent.slice(prefix.length));
    }
  }
  return { kind: "lost" };
}

const encoder = new TextEncoder();

/** One "data: ..." event as bytes, the way a run or deploy stream sends it. */
export function encodeEvent(data: string): Uint8Array {
  return encoder.encode(`data: ${data}\n\n`);
}
