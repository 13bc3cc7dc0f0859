// Pacing of a console's input. A program can print hundreds of thousands of
// lines in a few seconds; the page must stay responsive meanwhile.

/** Gives the browser a turn: to draw, and to take input. Unlike a chain of zero timeouts, never held back to 4 ms. */
export function nextTask(): Promise<void> {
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
