import {
  checkDevice,
  getBoardHistory,
  getDevices,
  getMonitor,
  interruptDevice,
  rebootDevice,
  saveDevices,
  startDeployJob,
  type Device,
  type ProbeResult,
  type RemoteTarget,
} from "../api";
import { Consoles } from "../console";
import { pageEvents } from "../events";
import { jobStore } from "../jobs";
import { clear, confirmDialog, errorText, field, h } from "../dom";
import { ago, formatStamp, hostProblem, nothingWasRunning, parseStamp, STALE_AFTER_MS, userProblem } from "../fleet";
import { boardKey, boardProbeOf, cycleSummary, emptyMonitorState, formatSeconds, monitorStateOf, Probes, withCycle, withProbe, type BoardProbe } from "./boards-live";
import { entryOfProbe, Histories, historiesOf, historyDialog, HISTORY_KEPT, paintStrip, STRIP_CELLS, type HistoryEntry } from "./board-history";
import "./boards.css";

const REFRESH_MS = 5000;
// After a reboot the board is checked this many seconds after the command;
// the last one decides "no sign of it".
const REBOOT_CHECKS_S = [5, 10, 15, 20, 25, 30, 40, 50, 60, 75, 90];
/** How long the server lets ssh to a board run before it ends it. */
const BOARD_SSH_LIMIT_S = 30;
// Checks of several boards at once; each holds one browser connection.
const BULK_PARALLEL = 3;
// Boards per page: a page lays out quickly however long the list is, and the
// counts, search and filters give the overview.
const PAGE_SIZE = 50;
const ROWS_PER_FRAME = 10;

const text = (v: unknown): string => (typeof v === "string" ? v : "");

function target(d: Device): RemoteTarget {
  return { host: text(d.host), user: text(d.user) };
}

function badge(kind: "status" | "tx", value: unknown): HTMLElement {
  const v = typeof value === "string" && value !== "" ? value : null;
  const known = kind === "status" ? ["active", "standby", "offline"] : ["transmitting", "idle", "unknown"];
  const cls = v !== null && known.includes(v) ? v : "none";
  const label = v ?? (kind === "status" ? "not checked" : "—");
  return h("span", { class: `badge ${kind} ${cls}`, "data-testid": `${kind}-badge` }, kind === "tx" && v === "transmitting" ? "● transmitting" : label);
}

// Each kind of message has its own place on the row, in this order, so that
// a check's answer never hides what an interrupt or a reboot said.
const KINDS = ["check", "interrupt", "reboot", "deploy", "edit"] as const;
type Kind = (typeof KINDS)[number];
type Tone = "ok" | "error" | "info" | "neutral";

type StatusFilter = "all" | "active" | "standby" | "offline" | "unchecked";
type TxFilter = "all" | "transmitting" | "idle" | "unknown";
type SortKey = "list" | "name" | "host" | "status" | "checked";

interface Row {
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

const statusOf = (d: Device): StatusFilter => {
  const s = text(d.status);
  return s === "active" || s === "standby" || s === "offline" ? s : "unchecked";
};

export function boardsView(consoles: Consoles, navigate: (route: string) => void): { el: HTMLElement; show(): void; hide(): void; reveal(query: string): void } {
  let devices: Device[] = [];
  let timer: number | undefined;
  let shownNow = false;
  const events = pageEvents();
  const probes = new Probes();
  const histories = new Histories();
  let monitor = emptyMonitorState();
  let loading = false;
  let rows: Row[] = [];
  let page = 0;
  const rowByKey = new Map<string, Row>();
  const selected = new Set<string>();
  // Kept per board (host and user), so that a refresh or a new order does not wipe them.
  const messages = new Map<string, Map<Kind, HTMLElement>>();
  const lastErrors = new Map<string, { at: number; text: string }>();
  const lastChecks = new Map<string, { at: number; r: ProbeResult }>();
  const view = { query: "", status: "all" as StatusFilter, tx: "all" as TxFilter, sort: "list" as SortKey };

  const msgKey = (d: Device) => boardKey(d.host, d.user);
  const titleOf = (d: Device) => text(d.name) || text(d.host) || "(no host)";

  // ------------------------------------------------------------ layout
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
  addBtn.addEventListener("click", () => void editBoard(null));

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
  const toolbar = h(
    "div",
    { class: "board-tools" },
    search,
    statusSel,
    txSel,
    sortSel,
    shown,
  );
  const prevBtn = h("button", { type: "button", class: "btn small", "data-testid": "page-prev" }, "‹ Previous");
  const nextBtn = h("button", { type: "button", class: "btn small", "data-testid": "page-next" }, "Next ›");
  const pageInfo = h("span", { class: "muted small", "data-testid": "page-info", "aria-live": "polite" });
  const pager = h("nav", { class: "board-pager", "aria-label": "Pages of boards", hidden: true }, prevBtn, pageInfo, nextBtn);
  prevBtn.addEventListener("click", () => {
    page -= 1;
    render();
  });
  nextBtn.addEventListener("click", () => {
    page += 1;
    render();
  });
  const bulkBar = h("div", { class: "board-bulk", role: "group", "aria-label": "Selected boards" }, selCount, bulkCheck, bulkInterrupt, bulkDeploy, bulkClear);

  search.addEventListener("input", () => {
    view.query = search.value.trim().toLowerCase();
    page = 0;
    render();
  });
  statusSel.addEventListener("change", () => {
    view.status = statusSel.value as StatusFilter;
    page = 0;
    render();
  });
  txSel.addEventListener("change", () => {
    view.tx = txSel.value as TxFilter;
    page = 0;
    render();
  });
  sortSel.addEventListener("change", () => {
    view.sort = sortSel.value as SortKey;
    page = 0;
    render();
  });
  selectAll.addEventListener("change", () => {
    for (const it of shownItems()) {
      if (selectAll.checked) selected.add(it.key);
      else selected.delete(it.key);
    }
    render();
  });
  bulkClear.addEventListener("click", () => {
    selected.clear();
    render();
  });
  bulkCheck.addEventListener("click", () => void bulk((d) => check(d).then(() => undefined)));
  bulkInterrupt.addEventListener("click", () => void bulkInterruptAll());
  bulkDeploy.addEventListener("click", () => void bulkDeployAll());

  // ------------------------------------------------------------ messages
  function setMessage(d: Device, kind: Kind, tone: Tone, ...body: Array<Node | string>): void {
    const key = msgKey(d);
    const dismiss = h("button", { type: "button", class: "btn icon small msg-close", "aria-label": `Dismiss ${kind} message`, title: "Dismiss" }, "×");
    const box = h("div", { class: `board-msg ${tone}`, role: "status", "data-kind": kind, "data-testid": `msg-${kind}` }, dismiss, ...body);
    dismiss.addEventListener("click", () => {
      messages.get(key)?.delete(kind);
      paintMessages(key);
    });
    let m = messages.get(key);
    if (!m) messages.set(key, (m = new Map()));
    m.set(kind, box);
    paintMessages(key);
  }

  function noteError(d: Device, message: string): void {
    lastErrors.set(msgKey(d), { at: Date.now(), text: message });
    for (const r of rows) if (msgKey(r.d) === msgKey(d)) paintLastError(r);
  }

  function paintMessages(key: string): void {
    for (const r of rows) {
      if (msgKey(r.d) !== key) continue;
      const m = messages.get(key);
      clear(r.msg);
      for (const kind of KINDS) {
        const box = m?.get(kind);
        if (box) r.msg.appendChild(r === rows.find((x) => msgKey(x.d) === key) ? box : box.cloneNode(true));
      }
      r.msgRow.hidden = r.msg.childElementCount === 0;
    }
  }

  function paintLastError(r: Row): void {
    const e = lastErrors.get(msgKey(r.d));
    r.lastError.textContent = e ? e.text.split("\n")[0] ?? "" : "";
    r.lastError.title = e ? `${new Date(e.at).toLocaleTimeString()}: ${e.text}` : "";
  }

  function paintChecked(r: Row, now: number): void {
    const stamp = text(r.d.last_checked);
    const t = parseStamp(stamp);
    if (t === null) {
      r.checked.textContent = stamp || "never";
      r.checked.classList.toggle("stale", stamp !== "");
      r.checked.title = stamp ? "Not a time the monitor writes" : "The monitor has not probed this board yet";
      return;
    }
    const age = now - t;
    r.checked.textContent = ago(age);
    const p = probes.get(r.d);
    const took = p && p.last_checked === stamp && p.seconds !== null ? `; the probe took ${formatSeconds(p.seconds)}` : "";
    r.checked.title = `${stamp} (server time)${took}`;
    // Older than two monitor cycles: the monitor is slow, stuck or stopped.
    r.checked.classList.toggle("stale", age > STALE_AFTER_MS);
  }

  function paintHistory(r: Row): void {
    const key = msgKey(r.d);
    const v = histories.version(key);
    if (r.histVersion === v) return;
    r.histVersion = v;
    paintStrip(r.hist, titleOf(r.d), histories.get(key));
  }

  async function loadHistory(): Promise<void> {
    try {
      histories.load(historiesOf(await getBoardHistory(STRIP_CELLS), boardKey));
    } catch {
      // The strips keep what the probe events brought; the next resync tries again.
      return;
    }
    for (const r of rows) paintHistory(r);
  }

  function openHistory(d: Device): void {
    const load = async (): Promise<HistoryEntry[]> => historiesOf(await getBoardHistory(HISTORY_KEPT, target(d)), boardKey).get(msgKey(d)) ?? [];
    const dlg = historyDialog(d, titleOf(d), load);
    document.body.appendChild(dlg);
    dlg.showModal();
  }

  // ------------------------------------------------------------ list
  async function refresh(): Promise<void> {
    if (loading) return;
    loading = true;
    try {
      const list = await getDevices();
      if (list === null) devices = [];
      else if (Array.isArray(list)) devices = probes.overlay(list.map((d) => (typeof d === "object" && d !== null && !Array.isArray(d) ? (d as Device) : {})));
      else throw new Error("devices.json does not hold a list of boards");
      listError.hidden = true;
      addBtn.disabled = false;
      refreshed.textContent = `Updated ${new Date().toLocaleTimeString()}`;
      render();
    } catch (e) {
      listError.hidden = false;
      listError.textContent = `Could not load the board list: ${errorText(e)}`;
    } finally {
      loading = false;
    }
  }

  interface Item {
    key: string;
    d: Device;
    index: number;
  }

  /** Every board with its key: host, user and how many earlier entries share them. */
  function items(): Item[] {
    const seen = new Map<string, number>();
    return devices.map((d, index) => {
      const base = msgKey(d);
      const n = seen.get(base) ?? 0;
      seen.set(base, n + 1);
      return { key: `${base}\u0000${n}`, d, index };
    });
  }

  function matches(d: Device): boolean {
    if (view.status !== "all" && statusOf(d) !== view.status) return false;
    if (view.tx !== "all") {
      const tx = text(d.tx_status) || "unknown";
      if (tx !== view.tx) return false;
    }
    if (view.query) {
      const hay = `${text(d.name)}\n${text(d.host)}\n${text(d.user)}\n${text(d.user)}@${text(d.host)}`.toLowerCase();
      if (!hay.includes(view.query)) return false;
    }
    return true;
  }

  /** The boards the search and filters let through, in the chosen order. */
  function shownItems(): Item[] {
    const out = items().filter((it) => matches(it.d));
    const by = (f: (it: Item) => string | number) => (a: Item, b: Item) => {
      const x = f(a);
      const y = f(b);
      return x < y ? -1 : x > y ? 1 : a.index - b.index;
    };
    const rank: Record<StatusFilter, number> = { offline: 0, unchecked: 1, standby: 2, active: 3, all: 4 };
    if (view.sort === "name") out.sort(by((it) => titleOf(it.d).toLowerCase()));
    else if (view.sort === "host") out.sort(by((it) => text(it.d.host).toLowerCase()));
    else if (view.sort === "status") out.sort(by((it) => rank[statusOf(it.d)]));
    else if (view.sort === "checked") out.sort(by((it) => parseStamp(text(it.d.last_checked)) ?? -1));
    return out;
  }

  let renderQueued = false;
  function queueRender(): void {
    if (renderQueued) return;
    renderQueued = true;
    const run = () => {
      renderQueued = false;
      render();
    };
    // A hidden tab gets no animation frames; a timer still runs there.
    if (document.visibilityState === "visible") requestAnimationFrame(() => window.setTimeout(run, 0));
    else window.setTimeout(run, 0);
  }

  function render(): void {
    const all = items();
    const shownList = shownItems();
    const pages = Math.max(1, Math.ceil(shownList.length / PAGE_SIZE));
    page = Math.min(Math.max(0, page), pages - 1);
    const slice = shownList.slice(page * PAGE_SIZE, (page + 1) * PAGE_SIZE);

    // Rows are made only for the page on show and reused by key, so a
    // refresh keeps the keyboard focus on the button in use. New rows come a
    // few at a time, one batch per frame, so no single task grows long.
    const next: Row[] = [];
    let made = 0;
    for (const it of slice) {
      const sig = JSON.stringify([it.d.name, it.d.host, it.d.user, it.index]);
      let r = rowByKey.get(it.key);
      if (!r || r.sig !== sig) {
        if (made === ROWS_PER_FRAME) {
          queueRender();
          break;
        }
        made += 1;
        r?.tr.remove();
        r?.msgRow.remove();
        r = makeRow(it.d, it.index, it.key, sig);
        rowByKey.set(it.key, r);
      } else if (r.d !== it.d) {
        updateState(r, it.d);
      }
      next.push(r);
    }
    const live = new Set(all.map((it) => it.key));
    for (const key of rowByKey.keys()) if (!live.has(key)) rowByKey.delete(key);
    for (const key of selected) if (!live.has(key)) selected.delete(key);
    rows = next;
    const now = Date.now();
    for (const r of rows) {
      paintChecked(r, now);
      paintLastError(r);
      paintHistory(r);
      r.select.checked = selected.has(r.key);
    }
    for (const key of new Set(rows.map((r) => msgKey(r.d)))) paintMessages(key);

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

    paintCounts();
    shown.textContent = shownList.length === devices.length ? `${devices.length} ${devices.length === 1 ? "board" : "boards"}` : `${shownList.length} of ${devices.length} match`;
    pager.hidden = pages <= 1;
    pageInfo.textContent = `${page * PAGE_SIZE + 1}–${page * PAGE_SIZE + slice.length} of ${shownList.length}`;
    prevBtn.disabled = page === 0;
    nextBtn.disabled = page >= pages - 1;
    const nSel = selected.size;
    selCount.textContent = nSel === 0 ? "None selected" : `${nSel} selected`;
    for (const b of [bulkCheck, bulkInterrupt, bulkDeploy, bulkClear]) b.disabled = nSel === 0;
    selectAll.checked = shownList.length > 0 && shownList.every((it) => selected.has(it.key));
    selectAll.indeterminate = !selectAll.checked && shownList.some((it) => selected.has(it.key));
    selectAll.setAttribute("aria-label", `Select all ${shownList.length} boards that match`);
    emptyNote.hidden = devices.length > 0;
    noMatch.hidden = devices.length === 0 || shownList.length > 0;
    table.hidden = devices.length === 0;
    toolbar.hidden = devices.length === 0;
    bulkBar.hidden = devices.length === 0;
  }

  /** The monitor's three keys changed: new badges, same row. */
  function updateState(r: Row, d: Device): void {
    const old = r.d;
    r.d = d;
    if (old.status !== d.status) r.status.replaceWith((r.status = badge("status", d.status)));
    if (old.tx_status !== d.tx_status) r.tx.replaceWith((r.tx = badge("tx", d.tx_status)));
  }

  function paintCounts(): void {
    const n = { active: 0, standby: 0, offline: 0, unchecked: 0 };
    let transmitting = 0;
    for (const d of devices) {
      n[statusOf(d) as keyof typeof n] += 1;
      if (text(d.tx_status) === "transmitting") transmitting += 1;
    }
    const total = devices.length;
    const chip = (label: string, value: number, cls: string, apply: () => void, testid: string) => {
      const b = h("button", { type: "button", class: `count-chip ${cls}`, "data-testid": testid, title: `Show only: ${label}` }, h("strong", {}, String(value)), ` ${label}`);
      b.addEventListener("click", apply);
      return b;
    };
    const setStatus = (s: StatusFilter) => () => {
      page = 0;
      view.status = s;
      statusSel.value = s;
      view.tx = "all";
      txSel.value = "all";
      render();
    };
    const setTx = () => {
      page = 0;
      view.tx = "transmitting";
      txSel.value = "transmitting";
      view.status = "all";
      statusSel.value = "all";
      render();
    };
    counts.replaceChildren(
      chip(total === 1 ? "board" : "boards", total, "total", setStatus("all"), "count-total"),
      chip("active", n.active, "active", setStatus("active"), "count-active"),
      chip("standby", n.standby, "standby", setStatus("standby"), "count-standby"),
      chip("offline", n.offline, "offline", setStatus("offline"), "count-offline"),
      chip("not checked", n.unchecked, "none", setStatus("unchecked"), "count-unchecked"),
      chip("transmitting", transmitting, "transmitting", setTx, "count-transmitting"),
    );
  }

  function makeRow(d: Device, index: number, key: string, sig: string): Row {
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
      button("Check", "check", () => void check(self.d)),
      button("Deploy", "deploy", () => void deploy(self.d, true)),
      button("Interrupt", "interrupt", () => void interrupt(self.d)),
      button("Reboot", "reboot", () => void reboot(self.d), "btn small danger-text"),
      button("Edit", "edit", () => void editBoard(index)),
      button("Remove", "remove", () => void removeBoard(index), "btn small danger-text"),
    );
    if (!ready) actions.querySelectorAll<HTMLButtonElement>("[data-testid=check],[data-testid=deploy],[data-testid=interrupt],[data-testid=reboot]").forEach((b) => (b.disabled = true));
    const select = h("input", { type: "checkbox", "aria-label": `Select ${title}`, "data-testid": "board-select" });
    select.addEventListener("change", () => {
      if (select.checked) selected.add(key);
      else selected.delete(key);
      render();
    });
    const checked = h("span", { class: "small last-checked", "data-testid": "last-checked" });
    const lastError = h("span", { class: "small last-error", "data-testid": "last-error" });
    const status = badge("status", d.status);
    const tx = badge("tx", d.tx_status);
    const hist = h("button", { type: "button", class: "hist-strip", "data-testid": "history-strip" });
    hist.addEventListener("click", () => openHistory(self.d));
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

  // ------------------------------------------------------------ actions
  /** Transmitting by the monitor's state or by a check made in the last minute. */
  function transmitting(d: Device): boolean {
    const c = lastChecks.get(msgKey(d));
    if (c && Date.now() - c.at < STALE_AFTER_MS) return c.r.tx_status === "transmitting";
    return text(d.tx_status) === "transmitting";
  }

  async function check(d: Device): Promise<ProbeResult | null> {
    setMessage(d, "check", "info", "Checking… (ssh may take a few seconds)");
    try {
      const r = await checkDevice(target(d));
      lastChecks.set(msgKey(d), { at: Date.now(), r });
      // The row shows the answer at once, also while the event stream is
      // down; the check's own board event, when it comes, says the same.
      const now = new Date();
      onProbe({ ...target(d), status: r.status, tx_status: r.tx_status, last_checked: formatStamp(now), time: now.toISOString(), seconds: null, error: r.error ?? "", source: "check" }, false);
      const at = new Date().toLocaleTimeString();
      if (r.error) {
        setMessage(d, "check", "error", h("div", {}, `Check at ${at}: `, badge("status", r.status), " ", badge("tx", r.tx_status)), h("pre", { class: "msg-pre" }, r.error));
        noteError(d, r.error);
      } else {
        setMessage(d, "check", "ok", h("div", {}, `Check at ${at}: `, badge("status", r.status), " ", badge("tx", r.tx_status)));
      }
      return r;
    } catch (e) {
      setMessage(d, "check", "error", `Check failed: ${errorText(e)}`);
      noteError(d, errorText(e));
      return null;
    }
  }

  async function confirmTransmitting(list: Device[], action: "Interrupt" | "Deploy"): Promise<boolean> {
    const busy = list.filter(transmitting);
    if (busy.length === 0) return true;
    const names = busy.slice(0, 5).map(titleOf).join(", ") + (busy.length > 5 ? ` and ${busy.length - 5} more` : "");
    return confirmDialog({
      title: busy.length === 1 ? `${titleOf(busy[0] as Device)} is transmitting` : `${busy.length} boards are transmitting`,
      body:
        action === "Interrupt"
          ? `Interrupting stops the measurement on ${names} while it transmits.`
          : `Deploying replaces the measurement program on ${names} while it transmits.`,
      confirmLabel: `${action} anyway`,
      danger: true,
    });
  }

  async function deploy(d: Device, single: boolean, confirmed = false): Promise<void> {
    if (!confirmed && !(await confirmTransmitting([d], "Deploy"))) return;
    const host = target(d).host;
    consoles.start(`deploy ${host}`, jobStore().starter(() => startDeployJob(host)));
    setMessage(d, "deploy", "info", "Deploy started; its output is in the Consoles of the Run view.");
    if (single) navigate("run");
  }

  async function interrupt(d: Device, confirmed = false): Promise<void> {
    if (!confirmed && !(await confirmTransmitting([d], "Interrupt"))) return;
    setMessage(d, "interrupt", "info", "Sending SIGINT…");
    try {
      setMessage(d, "interrupt", "ok", await interruptDevice(target(d)));
    } catch (e) {
      const raw = errorText(e);
      if (nothingWasRunning(raw)) {
        setMessage(d, "interrupt", "neutral", "Nothing was running: no measurement program on the board to interrupt.", h("details", {}, h("summary", {}, "Details"), h("pre", { class: "msg-pre" }, raw)));
      } else if (/signal: killed/.test(raw)) {
        // ssh was ended at the server's time limit for a board.
        const said = `Failed to interrupt: the board did not answer within ${BOARD_SSH_LIMIT_S} s.`;
        setMessage(d, "interrupt", "error", said, h("details", {}, h("summary", {}, "Details"), h("pre", { class: "msg-pre" }, raw)));
        noteError(d, said);
      } else {
        setMessage(d, "interrupt", "error", h("pre", { class: "msg-pre" }, raw));
        noteError(d, raw);
      }
    }
  }

  async function reboot(d: Device): Promise<void> {
    const t = target(d);
    const ok = await confirmDialog({
      title: `Reboot ${titleOf(d)}?`,
      body: `The board ${t.user}@${t.host} restarts; a measurement running on it stops.`,
      confirmLabel: "Reboot",
      danger: true,
    });
    if (!ok) return;
    setMessage(d, "reboot", "info", "Sending reboot…");
    try {
      const sent = await rebootDevice(t);
      if (sent.connected === "no") {
        setMessage(d, "reboot", "error", "Board unreachable: nothing was sent");
        noteError(d, "Board unreachable: the reboot was not sent");
        return;
      }
    } catch (e) {
      setMessage(d, "reboot", "error", `Reboot failed: ${errorText(e)}`);
      noteError(d, errorText(e));
      return;
    }
    followReboot(d);
  }

  /**
   * The server answers "Reboot command sent" whatever happened, so the row
   * follows the board: down, back up, or no sign of it.
   */
  function followReboot(d: Device): void {
    const started = Date.now();
    let down = false;
    let step = 0;
    const last = REBOOT_CHECKS_S[REBOOT_CHECKS_S.length - 1] ?? 90;
    setMessage(d, "reboot", "info", "Reboot command sent. Watching the board go down…");
    const next = () => {
      const at = REBOOT_CHECKS_S[step];
      if (at === undefined) {
        if (down) {
          setMessage(d, "reboot", "error", `No sign of it after ${last} s: the board went down and has not come back.`);
          noteError(d, `No sign of it ${last} s after the reboot`);
        } else {
          setMessage(d, "reboot", "error", `It kept answering for ${last} s: the reboot does not seem to have happened.`);
          noteError(d, "Reboot did not happen");
        }
        return;
      }
      step += 1;
      window.setTimeout(() => void probe(), Math.max(0, started + at * 1000 - Date.now()));
    };
    const probe = async () => {
      let r: ProbeResult | null = null;
      try {
        r = await checkDevice(target(d));
      } catch {
        r = null;
      }
      const s = Math.round((Date.now() - started) / 1000);
      if (r === null || r.status === "offline") {
        down = true;
        setMessage(d, "reboot", "info", `Down: not answering ${s} s after the reboot. Waiting for it to come back…`);
      } else if (down) {
        lastChecks.set(msgKey(d), { at: Date.now(), r });
        setMessage(d, "reboot", "ok", h("div", {}, `Back up ${s} s after the reboot: `, badge("status", r.status), " ", badge("tx", r.tx_status)));
        return;
      } else {
        setMessage(d, "reboot", "info", `Still answering ${s} s after the reboot; waiting for it to go down…`);
      }
      next();
    };
    next();
  }

  function selectedDevices(): Device[] {
    return items()
      .filter((it) => selected.has(it.key) && target(it.d).host !== "" && target(it.d).user !== "")
      .map((it) => it.d);
  }

  async function bulk(fn: (d: Device) => Promise<void>, list = selectedDevices()): Promise<void> {
    let i = 0;
    const worker = async () => {
      while (i < list.length) {
        const d = list[i++] as Device;
        await fn(d);
      }
    };
    await Promise.all(Array.from({ length: Math.min(BULK_PARALLEL, list.length) }, worker));
  }

  async function bulkInterruptAll(): Promise<void> {
    const list = selectedDevices();
    if (list.length === 0) return;
    const ok = await confirmDialog({
      title: `Interrupt ${list.length} ${list.length === 1 ? "board" : "boards"}?`,
      body: `SIGINT goes to the measurement program on each selected board${list.some(transmitting) ? "; some of them are transmitting" : ""}.`,
      confirmLabel: "Interrupt",
      danger: true,
    });
    if (ok) await bulk((d) => interrupt(d, true), list);
  }

  async function bulkDeployAll(): Promise<void> {
    const list = selectedDevices();
    if (list.length === 0) return;
    if (!(await confirmTransmitting(list, "Deploy"))) return;
    for (const d of list) await deploy(d, false, true);
    navigate("run");
  }

  // ------------------------------------------------------------ list edits
  /** Applies a change to the list as stored now, so that other keys and the monitor's latest state survive. */
  async function change(fn: (list: Device[]) => Device[] | string): Promise<string | null> {
    try {
      const fresh = await getDevices();
      const list: Device[] = Array.isArray(fresh) ? (fresh as Device[]) : [];
      const next = fn(list);
      if (typeof next === "string") return next;
      await saveDevices(next);
      await refresh();
      return null;
    } catch (e) {
      return errorText(e);
    }
  }

  const sameBoard = (a: Device | undefined, b: Device | undefined) =>
    a !== undefined && b !== undefined && text(a.host) === text(b.host) && text(a.user) === text(b.user) && text(a.name) === text(b.name);
  const CHANGED = "The board list changed meanwhile; look again and retry.";

  async function removeBoard(index: number): Promise<void> {
    const d = devices[index];
    if (!d) return;
    const ok = await confirmDialog({
      title: `Remove ${titleOf(d)}?`,
      body: "The board is taken off the list; nothing on the board changes.",
      confirmLabel: "Remove",
      danger: true,
    });
    if (!ok) return;
    const err = await change((list) => (sameBoard(list[index], d) ? list.filter((_, i) => i !== index) : CHANGED));
    if (err) setMessage(d, "edit", "error", err);
  }

  /** The entry of the list, other than the one at `except`, that names the same board. */
  function duplicateOf(list: Device[], host: string, except: number | null): Device | undefined {
    const want = host.toLowerCase();
    return list.find((d, i) => i !== except && text(d.host).toLowerCase() === want);
  }

  function editBoard(index: number | null): Promise<void> {
    const orig = index === null ? undefined : devices[index];
    return new Promise((resolve) => {
      const name = h("input", { type: "text", value: text(orig?.name), autocomplete: "off", "data-testid": "board-name" });
      const host = h("input", { type: "text", value: text(orig?.host), required: true, autocomplete: "off", spellcheck: "false", placeholder: "rp-f0a1b2.local", "data-testid": "board-host" });
      const user = h("input", { type: "text", value: orig ? text(orig.user) : "root", required: true, autocomplete: "off", spellcheck: "false", "data-testid": "board-user" });
      const err = h("p", { class: "note error", role: "alert", hidden: true, "data-testid": "board-error" });
      const save = h("button", { type: "submit", class: "btn primary", "data-testid": "board-save" }, index === null ? "Add board" : "Save");
      const cancel = h("button", { type: "button", class: "btn" }, "Cancel");
      const form = h(
        "form",
        { method: "dialog", novalidate: true },
        h("h2", {}, index === null ? "Add a board" : "Edit board"),
        field("Name (optional)", name),
        field("Host", host, "Host name or address the server reaches over SSH"),
        field("SSH user", user),
        err,
        h("div", { class: "dialog-actions" }, cancel, save),
      );
      const dlg = h("dialog", { class: "modal", "aria-label": index === null ? "Add a board" : "Edit board" }, form);
      const fail = (problem: string, input?: HTMLInputElement) => {
        err.hidden = false;
        err.textContent = problem;
        if (input) {
          input.setAttribute("aria-invalid", "true");
          input.focus();
        }
      };
      for (const input of [host, user]) input.addEventListener("input", () => input.removeAttribute("aria-invalid"));
      cancel.addEventListener("click", () => dlg.close());
      dlg.addEventListener("close", () => {
        dlg.remove();
        resolve();
      });
      form.addEventListener("submit", (e) => {
        e.preventDefault();
        const entry = { host: host.value.trim(), user: user.value.trim(), name: name.value.trim() };
        const hp = hostProblem(entry.host);
        if (hp) return fail(hp, host);
        const up = userProblem(entry.user);
        if (up) return fail(up, user);
        const dup = duplicateOf(devices, entry.host, index);
        if (dup) return fail(`${entry.host} is already on the list${text(dup.name) ? ` as ${text(dup.name)}` : ""} (user ${text(dup.user) || "not set"}).`, host);
        save.disabled = true;
        void change((list) => {
          const patch = (d: Device): Device => {
            const out: Device = { ...d, host: entry.host, user: entry.user, name: entry.name };
            if (entry.name === "") delete out.name;
            return out;
          };
          if (index !== null && !sameBoard(list[index], orig)) return CHANGED;
          // Someone may have added it meanwhile.
          if (duplicateOf(list, entry.host, index)) return `${entry.host} is already on the list.`;
          if (index === null) return [...list, patch({})];
          return list.map((d, i) => (i === index ? patch(d) : d));
        }).then((problem) => {
          save.disabled = false;
          if (problem) fail(problem);
          else dlg.close();
        });
      });
      document.body.appendChild(dlg);
      dlg.showModal();
      (index === null ? host : name).focus();
    });
  }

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

  // ------------------------------------------------------------ live
  // While the event stream is open, each probe arrives as it ends and the
  // list is fetched again only when it changed; while it is down, the list
  // is polled. Ages ("2 min ago") are repainted either way.
  let renderTimer: number | undefined;
  function onProbe(p: BoardProbe, fromServer = true): void {
    probes.note(p);
    const key = boardKey(p.host, p.user);
    // Only the server's own record of a probe goes into the history.
    if (fromServer) histories.add(key, entryOfProbe(p, p.source));
    let hit = false;
    devices = devices.map((d) => {
      if (msgKey(d) !== key) return d;
      hit = true;
      return withProbe(d, p);
    });
    if (!hit) return;
    refreshed.textContent = `Updated ${new Date().toLocaleTimeString()}`;
    if (!shownNow) return;
    // The row changes at once; counts, filters and order follow at most once
    // a second: a cycle over a large fleet brings a probe every few
    // milliseconds, and each full render rebuilds the count buttons.
    const now = Date.now();
    for (const r of rows) {
      if (msgKey(r.d) !== key) continue;
      updateState(r, withProbe(r.d, p));
      paintChecked(r, now);
      paintHistory(r);
    }
    if (renderTimer === undefined) {
      renderTimer = window.setTimeout(() => {
        renderTimer = undefined;
        if (shownNow) render();
      }, 1000);
    }
  }

  function paintCycle(): void {
    const { text: t, slow } = cycleSummary(monitor);
    cycleNote.textContent = t;
    cycleNote.classList.toggle("slow", slow);
    cycleNote.dataset.slow = String(slow);
  }

  async function loadMonitor(): Promise<void> {
    try {
      const state = monitorStateOf(await getMonitor());
      if (state) monitor = state;
    } catch {
      // The note keeps what the cycle events said.
    }
    paintCycle();
  }

  function tick(): void {
    if (!events.live) {
      void refresh();
      return;
    }
    const now = Date.now();
    for (const r of rows) paintChecked(r, now);
    paintCycle();
  }

  events.on("board", (data) => {
    const p = boardProbeOf(data);
    if (p) onProbe(p);
  });
  events.on("cycle", (data) => {
    monitor = withCycle(monitor, data);
    paintCycle();
  });
  events.on("boards", () => {
    if (shownNow) void refresh();
  });
  events.onResync(() => {
    if (!shownNow) return;
    void refresh();
    void loadMonitor();
    void loadHistory();
  });
  paintCycle();

  return {
    el,
    show() {
      shownNow = true;
      void refresh();
      void loadMonitor();
      void loadHistory();
      if (timer === undefined) timer = window.setInterval(tick, REFRESH_MS);
    },
    hide() {
      shownNow = false;
      if (timer !== undefined) window.clearInterval(timer);
      timer = undefined;
    },
    /** Shows the boards that match `query` (a host, say), as a search would. */
    reveal(query: string) {
      search.value = query;
      search.dispatchEvent(new Event("input"));
    },
  };
}
