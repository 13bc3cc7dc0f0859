export interface Table {
  columns: string[];
  /** One array per column; cells that are not numbers become null. */
  data: Array<Array<number | null>>;
  rows: number;
}

function splitRow(line: string, sep: string): string[] {
  if (!line.includes('"')) return line.split(sep);
  const cells: string[] = [];
  let cur = "";
  let quoted = false;
  for (let i = 0; i < line.length; i++) {
    const c = line[i];
    if (quoted) {
      if (c === '"' && line[i + 1] === '"') {
        cur += '"';
        i++;
      } else if (c === '"') quoted = false;
      else cur += c;
    } else if (c === '"') quoted = true;
    else if (c === sep) {
      cells.push(cur);
      cur = "";
    } else cur += c;
  }
  cells.push(cur);
  return cells;
}

const toNumber = (s: string | undefined): number | null => {
  if (s === undefined) return null;
  const t = s.trim();
  if (t === "") return null;
  const n = Number(t);
  return Number.isFinite(n) ? n : null;
};

/** Parses a CSV file of numbers, with or without a header row. */
export function parseCsv(text: string): Table {
  const lines = text.split(/\r?\n/).filter((l) => l.trim() !== "" && !l.startsWith("#"));
  const first = lines[0] ?? "";
  const sep = first.includes(",") ? "," : first.includes(";") ? ";" : first.includes("\t") ? "\t" : ",";
  const head = splitRow(first, sep);
  const hasHeader = head.some((c) => toNumber(c) === null);
  const width = head.length;
  const columns = hasHeader ? head.map((c, i) => c.trim() || `column ${i + 1}`) : head.map((_, i) => `column ${i + 1}`);
  const body = hasHeader ? lines.slice(1) : lines;
  const data: Array<Array<number | null>> = columns.map(() => new Array<number | null>(body.length));
  body.forEach((line, r) => {
    const cells = splitRow(line, sep);
    for (let c = 0; c < width; c++) {
      const col = data[c];
      if (col) col[r] = toNumber(cells[c]);
    }
  });
  return { columns, data, rows: body.length };
}
