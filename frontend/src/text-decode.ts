// Turns a UTF-8 byte stream into text, for the pages' stream readers.
//
// A string that TextDecoder returns belongs to the browser and is tied to the
// script engine by a weak handle; the engine lets go of all such strings in
// one task after a full collection. A burst of program output is tens of
// megabytes of them, and that one task took 60–90 ms of processor time,
// during which the page could not draw or take input. A program's output is
// nearly always plain ASCII, which the script engine turns into strings of
// its own; only pieces that hold anything else go through TextDecoder, which
// also keeps the exact UTF-8 rules (replacement characters, a character
// split between two pieces, the byte-order mark at the start).

/** Bytes per String.fromCharCode call: well within any engine's argument limit. */
const SLICE = 8192;

export class StreamDecoder {
  private readonly native = new TextDecoder();
  /** TextDecoder has seen the stream's start, so a byte-order mark there is its to drop. */
  private started = false;
  /** TextDecoder may hold the first bytes of a character that the next piece completes. */
  private pending = false;

  /** Like TextDecoder.decode: `stream` while more pieces follow; without arguments, the end. */
  decode(bytes?: Uint8Array, options?: { stream?: boolean }): string {
    const stream = options?.stream ?? false;
    if (!bytes || bytes.length === 0) return this.pending || !stream ? this.finishNative(stream) : "";
    if (this.started && !this.pending && isAscii(bytes)) return asciiText(bytes);
    this.started = true;
    const text = this.native.decode(bytes, { stream });
    this.pending = stream && !endsWhole(bytes);
    return text;
  }

  private finishNative(stream: boolean): string {
    if (!this.pending) return "";
    this.pending = stream;
    return this.native.decode(undefined, { stream });
  }
}

function isAscii(bytes: Uint8Array): boolean {
  for (let i = 0; i < bytes.length; i++) if (bytes[i]! > 0x7f) return false;
  return true;
}

function asciiText(bytes: Uint8Array): string {
  if (bytes.length <= SLICE) return String.fromCharCode.apply(null, bytes as unknown as number[]);
  let s = "";
  for (let i = 0; i < bytes.length; i += SLICE) {
    s += String.fromCharCode.apply(null, bytes.subarray(i, i + SLICE) as unknown as number[]);
  }
  return s;
}

/**
 * Whether a piece ends where a character ends. A piece that ends in
 * continuation bytes alone, with no lead byte among its last four, may
 * finish a character begun before it: that counts as not known, so the next
 * piece also goes to TextDecoder, which is right in every case.
 */
function endsWhole(bytes: Uint8Array): boolean {
  const n = bytes.length;
  for (let i = n - 1; i >= Math.max(0, n - 4); i--) {
    const b = bytes[i]!;
    if ((b & 0xc0) === 0x80) continue;
    // Bytes the character needs; 1 for a byte that cannot begin one.
    const need = b < 0x80 || b > 0xf4 ? 1 : b >= 0xf0 ? 4 : b >= 0xe0 ? 3 : b >= 0xc2 ? 2 : 1;
    return n - i >= need;
  }
  return false;
}
