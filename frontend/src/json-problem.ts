// Where a JSON text goes wrong, as line:column. Browsers' parse errors name
// a character offset at best, and some name no place at all, so the text is
// walked here by the JSON grammar to find the first place it breaks.

export interface JsonProblem {
  /** Offset of the character where the text stops being JSON (its length at a premature end). */
  offset: number;
  /** 1-based. */
  line: number;
  /** 1-based, in characters of that line. */
  column: number;
  message: string;
}

const MAX_DEPTH = 5000;

class Broken {
  constructor(
    readonly at: number,
    readonly message: string,
  ) {}
}

/** The first problem of the text, or null when it is one valid JSON value. */
export function findJsonProblem(text: string): JsonProblem | null {
  let i = 0;
  const n = text.length;
  const fail = (message: string, at = i): never => {
    throw new Broken(at, message);
  };
  const found = (): string => (i >= n ? "the end of the text" : `“${text[i]}”`);
  const space = (): void => {
    while (i < n && (text[i] === " " || text[i] === "\t" || text[i] === "\n" || text[i] === "\r")) i++;
  };

  function string(): void {
    const start = i++;
    for (;;) {
      if (i >= n) fail("this string is not closed", start);
      const c = text[i]!;
      if (c === '"') {
        i++;
        return;
      }
      if (c === "\\") {
        const e = text[i + 1];
        if (e !== undefined && '"\\/bfnrt'.includes(e)) i += 2;
        else if (e === "u" && /^[0-9a-fA-F]{4}$/.test(text.slice(i + 2, i + 6))) i += 6;
        else fail("invalid escape in a string");
        continue;
      }
      if (c === "\n") fail("a string does not end before the line does", start);
      if (c.charCodeAt(0) < 0x20) fail("a control character inside a string must be written as an escape");
      i++;
    }
  }

  function value(depth: number): void {
    if (depth > MAX_DEPTH) fail("nested too deeply");
    space();
    if (i >= n) fail("the text ends where a value should be");
    const c = text[i]!;
    if (c === "{" || c === "[") {
      const close = c === "{" ? "}" : "]";
      const where = c === "{" ? "an object" : "a list";
      i++;
      space();
      if (text[i] === close) {
        i++;
        return;
      }
      for (;;) {
        if (c === "{") {
          space();
          if (text[i] !== '"') fail(`expected a key in double quotes, found ${found()}`);
          string();
          space();
          if (text[i] !== ":") fail(`expected “:” after the key, found ${found()}`);
          i++;
        }
        value(depth + 1);
        space();
        if (text[i] === ",") {
          i++;
          continue;
        }
        if (text[i] === close) {
          i++;
          return;
        }
        fail(`expected “,” or “${close}” after a value in ${where}, found ${found()}`);
      }
    }
    if (c === '"') {
      string();
      return;
    }
    if (c === "-" || (c >= "0" && c <= "9")) {
      const m = /-?(?:0|[1-9]\d*)(?:\.\d+)?(?:[eE][+-]?\d+)?/y;
      m.lastIndex = i;
      const got = m.exec(text);
      if (!got) fail("invalid number");
      i += got![0].length;
      return;
    }
    for (const word of ["true", "false", "null"]) {
      if (text.startsWith(word, i)) {
        i += word.length;
        return;
      }
    }
    fail(`unexpected ${found()}`);
  }

  try {
    value(0);
    space();
    if (i < n) fail(`unexpected ${found()} after the end of the value`);
    return null;
  } catch (e) {
    if (!(e instanceof Broken)) throw e;
    const before = text.slice(0, e.at);
    const lineStart = before.lastIndexOf("\n") + 1;
    return { offset: e.at, line: before.split("\n").length, column: e.at - lineStart + 1, message: e.message };
  }
}

/** "line 3:5: expected …", or the parser's own words when the walk finds nothing wrong. */
export function jsonProblemText(text: string, parseError: unknown): string {
  const p = findJsonProblem(text);
  if (p) return `line ${p.line}:${p.column}: ${p.message}`;
  return parseError instanceof Error ? parseError.message : String(parseError);
}
