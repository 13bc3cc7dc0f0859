// The Boards view's table rows: made only for the page on show, reused by
// key so a refresh keeps the keyboard focus, and painted in place as probes
// and messages arrive.
import type { Device } from "../api";
import { ago, parseStamp, STALE_AFTER_MS } from "../fleet";
import { h } from "../dom";
import { str } from "../values";
import { formatSeconds, type BoardProbe } from "./boards-live";
import { paintStrip, type HistoryEntry } from "./board-history";
import { target, titleOf, type Item } from "./boards-state";
import { badge } from "./boards-render";

const ROWS_PER_FRAME = 10;

export interface Row {
  key: string;
  d: Device;
  tr: HTMLTableRowElement;
  msgRow: HTMLTableRowElement;
  msg: HTMLElement;
  select: HTMLInputElement;
  status: HTMLElement;
  tx: HTMLElement;
  checked: HTMLElement;
  lastError: HTMLElement;
  hist: HTMLButtonElement;
  histVersion: number;
  sig: string;
}

/** What a row's buttons do; the board passed is the row's latest state. */
export interface RowActions {
  check(d: Device): void;
  deploy(d: Device): void;
  interrupt(d: Device): void;
  reboot(d: Device): void;
  edit(index: number): void;
  remove(index: number): void;
  history(d: Device): void;
  select(key: string, on: boolean): void;
}

export function makeRow(d: Device, index: number, key: string, sig: string, act: RowActions): Row {
  const t = target(d);
  const title = titleOf(d);
  // Actions read the row's latest state, which refreshes update in place.
  const self = { d } as Row;
  const button = (label: string, testid: string, onClick: () => void, cls = "btn small") => {
    const b = h("button", { type: "button", class: cls, "data-testid": testid, "aria-label": `${label} ${title}` }, label);
    b.addEventListener("click", onClick);
    return b;
  };
  const ready = t.host !== "" && t.user !== "";
  const actions = h(
    "div",
    { class: "actions" },
    button("Check", "check", () => act.check(self.d)),
    button("Deploy", "deploy", () => act.deploy(self.d)),
    button("Interrupt", "interrupt", () => act.interrupt(self.d)),
    button("Reboot", "reboot", () => act.reboot(self.d), "btn small danger-text"),
    button("Edit", "edit", () => act.edit(index)),
    button("Remove", "remove", () => act.remove(index), "btn small danger-text"),
  );
  if (!ready) actions.querySelectorAll<HTMLButtonElement>("[data-testid=check],[data-testid=deploy],[data-testid=interrupt],[data-testid=reboot]").forEach((b) => (b.disabled = true));
  const select = h("input", { type: "checkbox", "aria-label": `Select ${title}`, "data-testid": "board-select" });
  select.addEventListener("change", () => act.select(key, select.checked));
  const checked = h("span", { class: "small last-checked", "data-testid": "last-checked" });
  const lastError = h("span", { class: "small last-error", "data-testid": "last-error" });
  const status = badge("status", d.status);
  const tx = badge("tx", d.tx_status);
  const hist = h("button", { type: "button", class: "hist-strip", "data-testid": "history-strip" });
  hist.addEventListener("click", () => act.history(self.d));
  const tr = h(
    "tr",
    { "data-host": t.host, "data-testid": "board-row" },
    h("td", { class: "sel" }, select),
    h("td", { "data-label": "Board" }, h("div", { class: "board-name" }, title), h("div", { class: "muted small mono" }, ready ? `${t.user}@${t.host}` : "host and user needed"), hist),
    h("td", { "data-label": "Status" }, status),
    h("td", { "data-label": "Transmitter" }, tx),
    h("td", { "data-label": "Last checked" }, checked),
    h("td", { "data-label": "Last error", class: "err-cell" }, lastError),
    h("td", { class: "actions-cell" }, actions),
  );
  const msg = h("td", { colspan: "7", class: "msg-cell" });
  const msgRow = h("tr", { class: "msg-row", hidden: true, "data-testid": "board-msg-row" }, msg);
  return Object.assign(self, { key, d, tr, msgRow, msg, select, status, tx, checked, lastError, hist, histVersion: -1, sig });
}

/** The monitor's three keys changed: new badges, same row. */
export function updateState(r: Row, d: Device): void {
  const old = r.d;
  r.d = d;
  if (old.status !== d.status) r.status.replaceWith((r.status = badge("status", d.status)));
  if (old.tx_status !== d.tx_status) r.tx.replaceWith((r.tx = badge("tx", d.tx_status)));
}

/** The last check's age; `probe` is the board's latest probe, for how long it took. */
export function paintChecked(r: Row, now: number, probe: BoardProbe | undefined): void {
  const stamp = str(r.d.last_checked);
  const t = parseStamp(stamp);
  if (t === null) {
    r.checked.textContent = stamp || "never";
    r.checked.classList.toggle("stale", stamp !== "");
    r.checked.title = stamp ? "Not a time the monitor writes" : "The monitor has not probed this board yet";
    return;
  }
  const age = now - t;
  r.checked.textContent = ago(age);
  const took = probe && probe.last_checked === stamp && probe.seconds !== null ? `; the probe took ${formatSeconds(probe.seconds)}` : "";
  r.checked.title = `${stamp} (server time)${took}`;
  // Older than two monitor cycles: the monitor is slow, stuck or stopped.
  r.checked.classList.toggle("stale", age > STALE_AFTER_MS);
}

export function paintLastError(r: Row, e: { at: number; text: string } | undefined): void {
  r.lastError.textContent = e ? e.text.split("\n")[0] ?? "" : "";
  r.lastError.title = e ? `${new Date(e.at).toLocaleTimeString()}: ${e.text}` : "";
}

/** Repaints the strip only when the board's history changed since. */
export function paintHistory(r: Row, version: number, entries: readonly HistoryEntry[]): void {
  if (r.histVersion === version) return;
  r.histVersion = version;
  paintStrip(r.hist, titleOf(r.d), entries);
}

/**
 * The rows of `slice`, reused from `cache` where the board's entry did not
 * change. New rows come a few at a time, so no single task grows long;
 * `more` says that some were left for the next frame.
 */
export function rowsFor(slice: readonly Item[], all: readonly Item[], cache: Map<string, Row>, act: RowActions): { rows: Row[]; more: boolean } {
  const rows: Row[] = [];
  let made = 0;
  let more = false;
  for (const it of slice) {
    const sig = JSON.stringify([it.d.name, it.d.host, it.d.user, it.index]);
    let r = cache.get(it.key);
    if (!r || r.sig !== sig) {
      if (made === ROWS_PER_FRAME) {
        more = true;
        break;
      }
      made += 1;
      r?.tr.remove();
      r?.msgRow.remove();
      r = makeRow(it.d, it.index, it.key, sig, act);
      cache.set(it.key, r);
    } else if (r.d !== it.d) {
      updateState(r, it.d);
    }
    rows.push(r);
  }
  const live = new Set(all.map((it) => it.key));
  for (const key of cache.keys()) if (!live.has(key)) cache.delete(key);
  return { rows, more };
}

/** Puts the rows in the table, moving none that is already in its place. */
export function placeRows(tbody: HTMLElement, rows: readonly Row[]): void {
  const order: HTMLTableRowElement[] = [];
  for (const r of rows) order.push(r.tr, r.msgRow);
  // Re-append only when the order changed: moving a row would take the
  // keyboard focus away from the button the operator is on.
  const current = Array.from(tbody.children);
  if (current.length <= order.length && current.every((r, i) => order[i] === r)) {
    // Rows added below the ones on show: only they need a layout.
    if (current.length < order.length) tbody.append(...order.slice(current.length));
  } else {
    tbody.replaceChildren(...order);
  }
}
