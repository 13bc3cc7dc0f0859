// The Boards view: the list's state, kept live from the event stream, and
// the page that shows it. What it decides is in boards-state, the page and
// rows draw it, and boards-actions asks the boards.
import { getBoardHistory, getDevices, getMonitor, type Device } from "../api";
import { Consoles } from "../console";
import { pageEvents } from "../events";
import { clear, errorText } from "../dom";
import { boardKey, boardProbeOf, cycleSummary, emptyMonitorState, monitorStateOf, Probes, withCycle, withProbe, type BoardProbe } from "./boards-live";
import { entryOfProbe, Histories, historiesOf, historyDialog, HISTORY_KEPT, STRIP_CELLS, type HistoryEntry } from "./board-history";
import { checkBoard, deployBoard, deployBoards, interruptBoard, interruptBoards, onEach, rebootBoard, type BoardsContext } from "./boards-actions";
import { editBoard, removeBoard } from "./boards-edit";
import { boardsPage, messageBox, paintCounts, paintPage } from "./boards-render";
import { paintChecked, paintHistory, paintLastError, placeRows, rowsFor, updateState, type Row, type RowActions } from "./boards-rows";
import {
  boardItems,
  devicesOf,
  KINDS,
  msgKey,
  pageOf,
  selectedDevices,
  shownBoards,
  target,
  titleOf,
  type BoardFilter,
  type Kind,
  type LastCheck,
  type SortKey,
  type StatusFilter,
  type Tone,
  type TxFilter,
} from "./boards-state";
import "./boards.css";

const REFRESH_MS = 5000;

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
  const lastChecks = new Map<string, LastCheck>();
  const view: BoardFilter = { query: "", status: "all", tx: "all", sort: "list" };
  const p = boardsPage();

  const ctx: BoardsContext = {
    consoles,
    navigate,
    setMessage,
    noteError,
    onProbe,
    lastChecks,
    devices: () => devices,
    refresh,
  };
  const rowActions: RowActions = {
    check: (d) => void checkBoard(ctx, d),
    deploy: (d) => void deployBoard(ctx, d, true),
    interrupt: (d) => void interruptBoard(ctx, d),
    reboot: (d) => void rebootBoard(ctx, d),
    edit: (index) => void editBoard(ctx, index),
    remove: (index) => void removeBoard(ctx, index),
    history: openHistory,
    select(key, on) {
      if (on) selected.add(key);
      else selected.delete(key);
      render();
    },
  };

  // ------------------------------------------------------------ controls
  p.addBtn.addEventListener("click", () => void editBoard(ctx, null));
  const refilter = (f: Partial<BoardFilter>) => {
    Object.assign(view, f);
    page = 0;
    render();
  };
  p.prevBtn.addEventListener("click", () => {
    page -= 1;
    render();
  });
  p.nextBtn.addEventListener("click", () => {
    page += 1;
    render();
  });
  p.search.addEventListener("input", () => refilter({ query: p.search.value.trim().toLowerCase() }));
  p.statusSel.addEventListener("change", () => refilter({ status: p.statusSel.value as StatusFilter }));
  p.txSel.addEventListener("change", () => refilter({ tx: p.txSel.value as TxFilter }));
  p.sortSel.addEventListener("change", () => refilter({ sort: p.sortSel.value as SortKey }));
  p.selectAll.addEventListener("change", () => {
    for (const it of shownBoards(boardItems(devices), view)) {
      if (p.selectAll.checked) selected.add(it.key);
      else selected.delete(it.key);
    }
    render();
  });
  p.bulkClear.addEventListener("click", () => {
    selected.clear();
    render();
  });
  const chosen = () => selectedDevices(boardItems(devices), selected);
  p.bulkCheck.addEventListener("click", () => void onEach(chosen(), (d) => checkBoard(ctx, d)));
  p.bulkInterrupt.addEventListener("click", () => void interruptBoards(ctx, chosen()));
  p.bulkDeploy.addEventListener("click", () => void deployBoards(ctx, chosen()));
  /** A count chip sets both filters at once. */
  const applyChip = (f: Pick<BoardFilter, "status" | "tx">) => {
    p.statusSel.value = f.status;
    p.txSel.value = f.tx;
    refilter(f);
  };

  // ------------------------------------------------------------ messages
  function setMessage(d: Device, kind: Kind, tone: Tone, ...body: Array<Node | string>): void {
    const key = msgKey(d);
    const box = messageBox(kind, tone, body, () => {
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
    for (const r of rows) if (msgKey(r.d) === msgKey(d)) paintLastError(r, lastErrors.get(msgKey(r.d)));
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

  const paintStripOf = (r: Row) => {
    const key = msgKey(r.d);
    paintHistory(r, histories.version(key), histories.get(key));
  };

  async function loadHistory(): Promise<void> {
    try {
      histories.load(historiesOf(await getBoardHistory(STRIP_CELLS), boardKey));
    } catch {
      // The strips keep what the probe events brought; the next resync tries again.
      return;
    }
    for (const r of rows) paintStripOf(r);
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
      const list = devicesOf(await getDevices());
      if (list === null) throw new Error("devices.json does not hold a list of boards");
      devices = probes.overlay(list);
      p.listError.hidden = true;
      p.addBtn.disabled = false;
      p.refreshed.textContent = `Updated ${new Date().toLocaleTimeString()}`;
      render();
    } catch (e) {
      p.listError.hidden = false;
      p.listError.textContent = `Could not load the board list: ${errorText(e)}`;
    } finally {
      loading = false;
    }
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
    const all = boardItems(devices);
    const shownList = shownBoards(all, view);
    const paging = pageOf(shownList.length, page);
    page = paging.page;
    const made = rowsFor(shownList.slice(paging.from, paging.to), all, rowByKey, rowActions);
    if (made.more) queueRender();
    const live = new Set(all.map((it) => it.key));
    for (const key of selected) if (!live.has(key)) selected.delete(key);
    rows = made.rows;
    const now = Date.now();
    for (const r of rows) {
      paintChecked(r, now, probes.get(r.d));
      paintLastError(r, lastErrors.get(msgKey(r.d)));
      paintStripOf(r);
      r.select.checked = selected.has(r.key);
    }
    for (const key of new Set(rows.map((r) => msgKey(r.d)))) paintMessages(key);
    placeRows(p.tbody, rows);
    paintCounts(p, devices, applyChip);
    paintPage(p, devices, shownList, paging, selected);
  }

  // ------------------------------------------------------------ live
  // While the event stream is open, each probe arrives as it ends and the
  // list is fetched again only when it changed; while it is down, the list
  // is polled. Ages ("2 min ago") are repainted either way.
  let renderTimer: number | undefined;
  function onProbe(probe: BoardProbe, fromServer = true): void {
    probes.note(probe);
    const key = boardKey(probe.host, probe.user);
    // Only the server's own record of a probe goes into the history.
    if (fromServer) histories.add(key, entryOfProbe(probe, probe.source));
    let hit = false;
    devices = devices.map((d) => {
      if (msgKey(d) !== key) return d;
      hit = true;
      return withProbe(d, probe);
    });
    if (!hit) return;
    p.refreshed.textContent = `Updated ${new Date().toLocaleTimeString()}`;
    if (!shownNow) return;
    // The row changes at once; counts, filters and order follow at most once
    // a second: a cycle over a large fleet brings a probe every few
    // milliseconds, and each full render rebuilds the count buttons.
    const now = Date.now();
    for (const r of rows) {
      if (msgKey(r.d) !== key) continue;
      updateState(r, withProbe(r.d, probe));
      paintChecked(r, now, probes.get(r.d));
      paintStripOf(r);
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
    p.cycleNote.textContent = t;
    p.cycleNote.classList.toggle("slow", slow);
    p.cycleNote.dataset.slow = String(slow);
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
    for (const r of rows) paintChecked(r, now, probes.get(r.d));
    paintCycle();
  }

  events.on("board", (data) => {
    const probe = boardProbeOf(data);
    if (probe) onProbe(probe);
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
    el: p.el,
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
      p.search.value = query;
      p.search.dispatchEvent(new Event("input"));
    },
  };
}
