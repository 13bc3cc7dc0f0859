// How a run or deploy ended, as its final line tells.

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

/**
 * A job that Stop ended, in the one wording that its row, its console and
 * its notification all use: the signal that stopped it, then how it ended.
 */
export function stoppedText(signal: string, end: string): string {
  return end === "" ? `Stopped by ${signal}` : `Stopped by ${signal}: ${end}`;
}
