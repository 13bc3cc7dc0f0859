// The Boards view's page around the rows: heading, counts, search and
// filters, the bulk bar, the pager, and the notes for an empty or filtered
// list. Built once; painted from the view's state.
import type { Device } from "../api";
import { h } from "../dom";
import { boardCounts, shownText, type BoardFilter, type Item, type Kind, type Paging, type StatusFilter, type Tone } from "./boards-state";

export function badge(kind: "status" | "tx", value: unknown): HTMLElement {
  const v = typeof value === "string" && value !== "" ? value : null;
  const known = kind === "status" ? ["active", "standby", "offline"] : ["transmitting", "idle", "unknown"];
  const cls = v !== null && known.includes(v) ? v : "none";
  const label = v ?? (kind === "status" ? "not checked" : "—");
  return h("span", { class: `badge ${kind} ${cls}`, "data-testid": `${kind}-badge` }, kind === "tx" && v === "transmitting" ? "● transmitting" : label);
}

/** A board's status and transmitter badges after a check, as a message shows them. */
export function probeLine(prefix: string, status: unknown, tx: unknown): HTMLElement {
  return h("div", {}, prefix, badge("status", status), " ", badge("tx", tx));
}

export function details(raw: string): HTMLElement {
  return h("details", {}, h("summary", {}, "Details"), h("pre", { class: "msg-pre" }, raw));
}

/** One message under a board's row; `dismiss` is called when the operator closes it. */
export function messageBox(kind: Kind, tone: Tone, body: Array<Node | string>, dismiss: () => void): HTMLElement {
  const close = h("button", { type: "button", class: "btn icon small msg-close", "aria-label": `Dismiss ${kind} message`, title: "Dismiss" }, "×");
  close.addEventListener("click", dismiss);
  return h("div", { class: `board-msg ${tone}`, role: "status", "data-kind": kind, "data-testid": `msg-${kind}` }, close, ...body);
}

export interface BoardsPage {
  el: HTMLElement;
  tbody: HTMLTableSectionElement;
  table: HTMLTableElement;
  selectAll: HTMLInputElement;
  emptyNote: HTMLElement;
  noMatch: HTMLElement;
  listError: HTMLElement;
  refreshed: HTMLElement;
  cycleNote: HTMLElement;
  addBtn: HTMLButtonElement;
  counts: HTMLElement;
  search: HTMLInputElement;
  statusSel: HTMLSelectElement;
  txSel: HTMLSelectElement;
  sortSel: HTMLSelectElement;
  shown: HTMLElement;
  selCount: HTMLElement;
  bulkCheck: HTMLButtonElement;
  bulkInterrupt: HTMLButtonElement;
  bulkDeploy: HTMLButtonElement;
  bulkClear: HTMLButtonElement;
  toolbar: HTMLElement;
  bulkBar: HTMLElement;
  pager: HTMLElement;
  prevBtn: HTMLButtonElement;
  nextBtn: HTMLButtonElement;
  pageInfo: HTMLElement;
}

export function boardsPage(): BoardsPage {
  const tbody = h("tbody");
  const selectAll = h("input", { type: "checkbox", "aria-label": "Select all boards shown", "data-testid": "select-all" });
  const table = h(
    "table",
    { class: "boards", "data-testid": "boards-table" },
    h(
      "thead",
      {},
      h(
        "tr",
        {},
        h("th", { scope: "col", class: "sel" }, selectAll),
        h("th", { scope: "col" }, "Board"),
        h("th", { scope: "col" }, "Status"),
        h("th", { scope: "col" }, "Transmitter"),
        h("th", { scope: "col" }, "Last checked"),
        h("th", { scope: "col" }, "Last error"),
        h("th", { scope: "col" }, h("span", { class: "sr-only" }, "Actions")),
      ),
    ),
    tbody,
  );
  const emptyNote = h("p", { class: "muted", hidden: true }, "No boards yet. Add one with its host name and SSH user.");
  const noMatch = h("p", { class: "muted", hidden: true, "data-testid": "no-match" }, "No board matches the search and filters.");
  const listError = h("p", { class: "note error", role: "alert", hidden: true });
  const refreshed = h("span", { class: "muted small", "data-testid": "boards-refreshed" });
  const cycleNote = h("span", { class: "cycle-note", "data-testid": "cycle-note" });
  const addBtn = h("button", { type: "button", class: "btn primary", "data-testid": "add-board" }, "+ Add board");

  const counts = h("div", { class: "board-counts", "data-testid": "board-counts", role: "group", "aria-label": "Boards by status" });
  const search = h("input", { type: "search", placeholder: "Search name, host or user", "aria-label": "Search boards", "data-testid": "board-search", autocomplete: "off", spellcheck: "false" });
  const statusSel = h(
    "select",
    { "aria-label": "Filter by status", "data-testid": "filter-status" },
    h("option", { value: "all" }, "Any status"),
    h("option", { value: "active" }, "Active"),
    h("option", { value: "standby" }, "Standby"),
    h("option", { value: "offline" }, "Offline"),
    h("option", { value: "unchecked" }, "Not checked"),
  );
  const txSel = h(
    "select",
    { "aria-label": "Filter by transmitter", "data-testid": "filter-tx" },
    h("option", { value: "all" }, "Any transmitter"),
    h("option", { value: "transmitting" }, "Transmitting"),
    h("option", { value: "idle" }, "Idle"),
    h("option", { value: "unknown" }, "Unknown"),
  );
  const sortSel = h(
    "select",
    { "aria-label": "Sort boards", "data-testid": "sort" },
    h("option", { value: "list" }, "List order"),
    h("option", { value: "name" }, "Name"),
    h("option", { value: "host" }, "Host"),
    h("option", { value: "status" }, "Status (offline first)"),
    h("option", { value: "checked" }, "Last checked (oldest first)"),
  );
  const shown = h("span", { class: "muted small", "data-testid": "boards-shown", "aria-live": "polite" });
  const selCount = h("span", { class: "small", "data-testid": "selected-count" }, "None selected");
  const bulkCheck = h("button", { type: "button", class: "btn small", "data-testid": "bulk-check", disabled: true }, "Check");
  const bulkInterrupt = h("button", { type: "button", class: "btn small", "data-testid": "bulk-interrupt", disabled: true }, "Interrupt");
  const bulkDeploy = h("button", { type: "button", class: "btn small", "data-testid": "bulk-deploy", disabled: true }, "Deploy");
  const bulkClear = h("button", { type: "button", class: "btn small", "data-testid": "bulk-clear", disabled: true }, "Clear selection");
  const toolbar = h("div", { class: "board-tools" }, search, statusSel, txSel, sortSel, shown);
  const prevBtn = h("button", { type: "button", class: "btn small", "data-testid": "page-prev" }, "‹ Previous");
  const nextBtn = h("button", { type: "button", class: "btn small", "data-testid": "page-next" }, "Next ›");
  const pageInfo = h("span", { class: "muted small", "data-testid": "page-info", "aria-live": "polite" });
  const pager = h("nav", { class: "board-pager", "aria-label": "Pages of boards", hidden: true }, prevBtn, pageInfo, nextBtn);
  const bulkBar = h("div", { class: "board-bulk", role: "group", "aria-label": "Selected boards" }, selCount, bulkCheck, bulkInterrupt, bulkDeploy, bulkClear);

  const el = h(
    "div",
    { class: "view boards-view" },
    h(
      "section",
      { class: "panel", "aria-labelledby": "boards-heading" },
      h("div", { class: "panel-head" }, h("h2", { id: "boards-heading" }, "Boards"), refreshed, h("span", { class: "spacer" }), addBtn),
      h("p", { class: "muted small" }, cycleNote, " Each board's row changes as its probe ends. Check asks a board right now. A last check older than a minute is marked."),
      counts,
      toolbar,
      bulkBar,
      listError,
      emptyNote,
      noMatch,
      h("div", { class: "table-wrap" }, table),
      pager,
    ),
  );
  return { el, tbody, table, selectAll, emptyNote, noMatch, listError, refreshed, cycleNote, addBtn, counts, search, statusSel, txSel, sortSel, shown, selCount, bulkCheck, bulkInterrupt, bulkDeploy, bulkClear, toolbar, bulkBar, pager, prevBtn, nextBtn, pageInfo };
}

/** Everything on the page but the rows, as the list, the filters, the page and the selection stand. */
export function paintPage(p: BoardsPage, devices: readonly Device[], shownList: readonly Item[], paging: Paging, selected: ReadonlySet<string>): void {
  p.shown.textContent = shownText(shownList.length, devices.length);
  p.pager.hidden = paging.pages <= 1;
  p.pageInfo.textContent = paging.info;
  p.prevBtn.disabled = paging.page === 0;
  p.nextBtn.disabled = paging.page >= paging.pages - 1;
  const nSel = selected.size;
  p.selCount.textContent = nSel === 0 ? "None selected" : `${nSel} selected`;
  for (const b of [p.bulkCheck, p.bulkInterrupt, p.bulkDeploy, p.bulkClear]) b.disabled = nSel === 0;
  p.selectAll.checked = shownList.length > 0 && shownList.every((it) => selected.has(it.key));
  p.selectAll.indeterminate = !p.selectAll.checked && shownList.some((it) => selected.has(it.key));
  p.selectAll.setAttribute("aria-label", `Select all ${shownList.length} boards that match`);
  p.emptyNote.hidden = devices.length > 0;
  p.noMatch.hidden = devices.length === 0 || shownList.length > 0;
  p.table.hidden = devices.length === 0;
  p.toolbar.hidden = devices.length === 0;
  p.bulkBar.hidden = devices.length === 0;
}

/** The count chips; each one filters the list to what it counts. */
export function paintCounts(p: BoardsPage, devices: readonly Device[], apply: (f: Pick<BoardFilter, "status" | "tx">) => void): void {
  const n = boardCounts(devices);
  const chip = (label: string, value: number, cls: string, f: Pick<BoardFilter, "status" | "tx">, testid: string) => {
    const b = h("button", { type: "button", class: `count-chip ${cls}`, "data-testid": testid, title: `Show only: ${label}` }, h("strong", {}, String(value)), ` ${label}`);
    b.addEventListener("click", () => apply(f));
    return b;
  };
  const status = (s: StatusFilter) => ({ status: s, tx: "all" as const });
  p.counts.replaceChildren(
    chip(n.total === 1 ? "board" : "boards", n.total, "total", status("all"), "count-total"),
    chip("active", n.active, "active", status("active"), "count-active"),
    chip("standby", n.standby, "standby", status("standby"), "count-standby"),
    chip("offline", n.offline, "offline", status("offline"), "count-offline"),
    chip("not checked", n.unchecked, "none", status("unchecked"), "count-unchecked"),
    chip("transmitting", n.transmitting, "transmitting", { status: "all", tx: "transmitting" }, "count-transmitting"),
  );
}
