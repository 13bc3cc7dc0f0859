// A small ANSI SGR interpreter for console output: colours, bold, dim,
// italic, underline and inverse. Other escape sequences (cursor moves,
// erase-line) mean nothing in a log view and are dropped.

export interface Style {
  fg?: string;
  bg?: string;
  bold?: boolean;
  dim?: boolean;
  italic?: boolean;
  underline?: boolean;
  inverse?: boolean;
}

export interface Segment {
  text: string;
  style: Style;
}

// Tuned for the dark background rather than the xterm defaults, which are
// too dark to read on it.
const palette = [
  "#6e7681", "#ff7b72", "#3fb950", "#d29922", "#58a6ff", "#bc8cff", "#39c5cf", "#c9d1d9",
  "#8b949e", "#ffa198", "#56d364", "#e3b341", "#79c0ff", "#d2a8ff", "#56d4dd", "#ffffff",
];

function color256(n: number): string | undefined {
  if (!Number.isInteger(n) || n < 0 || n > 255) return undefined;
  if (n < 16) return palette[n];
  if (n >= 232) {
    const v = 8 + (n - 232) * 10;
    return `rgb(${v},${v},${v})`;
  }
  const i = n - 16;
  const level = (c: number) => (c === 0 ? 0 : 55 + c * 40);
  return `rgb(${level(Math.floor(i / 36))},${level(Math.floor(i / 6) % 6)},${level(i % 6)})`;
}

/** Applies one SGR parameter list to a style, returning the new style. */
export function applySgr(style: Style, params: number[]): Style {
  let s: Style = { ...style };
  if (params.length === 0) params = [0];
  for (let i = 0; i < params.length; i++) {
    const p = params[i] ?? 0;
    if (p === 0) s = {};
    else if (p === 1) s.bold = true;
    else if (p === 2) s.dim = true;
    else if (p === 3) s.italic = true;
    else if (p === 4) s.underline = true;
    else if (p === 7) s.inverse = true;
    else if (p === 22) { delete s.bold; delete s.dim; }
    else if (p === 23) delete s.italic;
    else if (p === 24) delete s.underline;
    else if (p === 27) delete s.inverse;
    else if (p >= 30 && p <= 37) s.fg = palette[p - 30];
    else if (p === 39) delete s.fg;
    else if (p >= 40 && p <= 47) s.bg = palette[p - 40];
    else if (p === 49) delete s.bg;
    else if (p >= 90 && p <= 97) s.fg = palette[p - 90 + 8];
    else if (p >= 100 && p <= 107) s.bg = palette[p - 100 + 8];
    else if (p === 38 || p === 48) {
      const mode = params[i + 1];
      let c: string | undefined;
      if (mode === 5) {
        c = color256(params[i + 2] ?? -1);
        i += 2;
      } else if (mode === 2) {
        const [r, g, b] = [params[i + 2], params[i + 3], params[i + 4]];
        if ([r, g, b].every((v) => v !== undefined && v >= 0 && v <= 255)) c = `rgb(${r},${g},${b})`;
        i += 4;
      } else {
        break; // malformed: the rest of the list cannot be interpreted
      }
      if (c !== undefined) {
        if (p === 38) s.fg = c;
        else s.bg = c;
      }
    }
  }
  return s;
}

// CSI sequences (ESC [ params final-byte), OSC strings and lone two-byte escapes.
// eslint-disable-next-line no-control-regex
const escapeRe = /\x1b\[([0-?]*)[ -/]*([@-~])|\x1b\][^\x07\x1b]*(?:\x07|\x1b\\)?|\x1b[@-Z\\-_]?/g;

/**
 * Splits one line into styled segments. The style in force at the start
 * is passed in and the style at the end returned, since colours set on one
 * line carry over to the next as they do in a terminal.
 */
export function parseAnsi(line: string, start: Style = {}): { segments: Segment[]; end: Style } {
  const segments: Segment[] = [];
  let style = start;
  let last = 0;
  const push = (text: string) => {
    if (text !== "") segments.push({ text, style });
  };
  for (const m of line.matchAll(escapeRe)) {
    push(line.slice(last, m.index));
    last = (m.index ?? 0) + m[0].length;
    if (m[2] === "m") {
      const raw = m[1] ?? "";
      const params = raw === "" ? [] : raw.split(/[;:]/).map((x) => (x === "" ? 0 : Number(x)));
      if (params.every((n) => Number.isFinite(n))) style = applySgr(style, params);
    }
  }
  push(line.slice(last));
  return { segments, end: style };
}

/** The line as a terminal would leave it: what follows the last carriage return wins. */
export function visibleText(line: string): string {
  const parts = line.split("\r");
  for (let i = parts.length - 1; i >= 0; i--) {
    const part = parts[i];
    if (part !== undefined && part !== "") return part;
  }
  return "";
}

export function stripAnsi(line: string): string {
  return line.replace(escapeRe, "");
}

export function styleToCss(s: Style): string {
  let fg = s.fg;
  let bg = s.bg;
  if (s.inverse) {
    [fg, bg] = [bg ?? "var(--console-bg)", fg ?? "var(--text-main)"];
  }
  const parts: string[] = [];
  if (fg) parts.push(`color:${fg}`);
  if (bg) parts.push(`background:${bg}`);
  if (s.bold) parts.push("font-weight:700");
  if (s.dim) parts.push("opacity:0.65");
  if (s.italic) parts.push("font-style:italic");
  if (s.underline) parts.push("text-decoration:underline");
  return parts.join(";");
}
