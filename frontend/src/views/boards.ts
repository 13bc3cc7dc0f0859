import {
  checkDevice,
  getDevices,
  interruptDevice,
  rebootDevice,
  saveDevices,
  startDeployJob,
  type Device,
  type RemoteTarget,
} from "../api";
import { Consoles } from "../console";
import { jobStore } from "../jobs";
import { clear, confirmDialog, errorText, field, h } from "../dom";

const REFRESH_MS = 5000;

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

interface Row {
  tr: HTMLTableRowElement;
  msgRow: HTMLTableRowElement;
  msg: HTMLElement;
  status: HTMLElement;
  tx: HTMLElement;
  checked: HTMLElement;
}

export function boardsView(consoles: Consoles, navigate: (route: string) => void): { el: HTMLElement; show(): void; hide(): void } {
  let devices: Device[] = [];
  let timer: number | undefined;
  let loading = false;
  const rows = new Map<string, Row>();
  // Results of checks and commands, kept per board so a refresh does not wipe them.
  const messages = new Map<string, { kind: string; body: Node }>();

  const tbody = h("tbody");
  const table = h(
    "table",
    { class: "boards", "data-testid": "boards-table" },
    h(
      "thead",
      {},
      h("tr", {}, h("th", { scope: "col" }, "Board"), h("th", { scope: "col" }, "Status"), h("th", { scope: "col" }, "Transmitter"), h("th", { scope: "col" }, "Last checked"), h("th", { scope: "col" }, h("span", { class: "sr-only" }, "Actions"))),
    ),
    tbody,
  );
  const emptyNote = h("p", { class: "muted", hidden: true }, "No boards yet. Add one with its host name and SSH user.");
  const listError = h("p", { class: "note error", role: "alert", hidden: true });
  const refreshed = h("span", { class: "muted small", "data-testid": "boards-refreshed" });
  const addBtn = h("button", { type: "button", class: "btn primary", "data-testid": "add-board" }, "+ Add board");
  addBtn.addEventListener("click", () => void editBoard(null));

  const keyOf = (d: Device, i: number) => `${i}\u0000${text(d.host)}\u0000${text(d.user)}\u0000${text(d.name)}`;
  const msgKey = (d: Device) => `${text(d.host)}\u0000${text(d.user)}`;

  function setMessage(d: Device, kind: "ok" | "error" | "info", ...body: Array<Node | string>): void {
    const dismiss = h("button", { type: "button", class: "btn icon small msg-close", "aria-label": "Dismiss message", title: "Dismiss" }, "×");
    dismiss.addEventListener("click", () => {
      messages.delete(msgKey(d));
      render();
    });
    const box = h("div", { class: `board-msg ${kind}`, role: "status" }, dismiss, ...body);
    messages.set(msgKey(d), { kind, body: box });
    render();
  }

  async function refresh(): Promise<void> {
    if (loading) return;
    loading = true;
    try {
      const list = await getDevices();
      if (list === null) devices = [];
      else if (Array.isArray(list)) devices = list.map((d) => (typeof d === "object" && d !== null && !Array.isArray(d) ? (d as Device) : {}));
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

  function render(): void {
    const seen = new Set<string>();
    const order: HTMLTableRowElement[] = [];
    devices.forEach((d, i) => {
      const key = keyOf(d, i);
      seen.add(key);
      let row = rows.get(key);
      if (!row) {
        row = makeRow(d, i);
        rows.set(key, row);
      }
      row.status.replaceWith((row.status = badge("status", d.status)));
      row.tx.replaceWith((row.tx = badge("tx", d.tx_status)));
      row.checked.textContent = text(d.last_checked) || "never";
      const m = messages.get(msgKey(d));
      clear(row.msg);
      row.msgRow.hidden = !m;
      if (m) row.msg.appendChild(m.body);
      order.push(row.tr, row.msgRow);
    });
    for (const [key, row] of rows) {
      if (!seen.has(key)) {
        row.tr.remove();
        row.msgRow.remove();
        rows.delete(key);
      }
    }
    // Re-append only when the order changed: moving a row would take the
    // keyboard focus away from the button the operator is on.
    const current = Array.from(tbody.children);
    if (current.length !== order.length || order.some((r, i) => current[i] !== r)) {
      for (const r of order) tbody.appendChild(r);
    }
    emptyNote.hidden = devices.length > 0;
    table.hidden = devices.length === 0;
  }

  function makeRow(d: Device, index: number): Row {
    const t = target(d);
    const name = text(d.name);
    const title = name || t.host || "(no host)";
    const button = (label: string, testid: string, onClick: () => void, cls = "btn small") => {
      const b = h("button", { type: "button", class: cls, "data-testid": testid, "aria-label": `${label} ${title}` }, label);
      b.addEventListener("click", onClick);
      return b;
    };
    const ready = t.host !== "" && t.user !== "";
    const actions = h(
      "div",
      { class: "actions" },
      button("Check", "check", () => void check(d)),
      button("Deploy", "deploy", () => deploy(d)),
      button("Interrupt", "interrupt", () => void interrupt(d)),
      button("Reboot", "reboot", () => void reboot(d), "btn small danger-text"),
      button("Edit", "edit", () => void editBoard(index)),
      button("Remove", "remove", () => void removeBoard(index), "btn small danger-text"),
    );
    if (!ready) actions.querySelectorAll<HTMLButtonElement>("[data-testid=check],[data-testid=deploy],[data-testid=interrupt],[data-testid=reboot]").forEach((b) => (b.disabled = true));
    const status = h("span");
    const tx = h("span");
    const checked = h("span", { class: "muted small" });
    const tr = h(
      "tr",
      { "data-host": t.host, "data-testid": "board-row" },
      h("td", { "data-label": "Board" }, h("div", { class: "board-name" }, title), h("div", { class: "muted small mono" }, ready ? `${t.user}@${t.host}` : "host and user needed")),
      h("td", { "data-label": "Status" }, status),
      h("td", { "data-label": "Transmitter" }, tx),
      h("td", { "data-label": "Last checked" }, checked),
      h("td", { class: "actions-cell" }, actions),
    );
    const msg = h("td", { colspan: "5", class: "msg-cell" });
    const msgRow = h("tr", { class: "msg-row", hidden: true, "data-testid": "board-msg-row" }, msg);
    return { tr, msgRow, msg, status, tx, checked };
  }

  async function check(d: Device): Promise<void> {
    setMessage(d, "info", "Checking… (ssh may take a few seconds)");
    try {
      const r = await checkDevice(target(d));
      const at = new Date().toLocaleTimeString();
      if (r.error) {
        setMessage(d, "error", h("div", {}, `Check at ${at}: `, badge("status", r.status), " ", badge("tx", r.tx_status)), h("pre", { class: "msg-pre" }, r.error));
      } else {
        setMessage(d, "ok", h("div", {}, `Check at ${at}: `, badge("status", r.status), " ", badge("tx", r.tx_status)));
      }
    } catch (e) {
      setMessage(d, "error", `Check failed: ${errorText(e)}`);
    }
  }

  function deploy(d: Device): void {
    const host = target(d).host;
    consoles.start(`deploy ${host}`, jobStore().starter(() => startDeployJob(host)));
    setMessage(d, "info", "Deploy started; its output is in the Consoles of the Run view.");
    navigate("run");
  }

  async function interrupt(d: Device): Promise<void> {
    setMessage(d, "info", "Sending SIGINT…");
    try {
      setMessage(d, "ok", await interruptDevice(target(d)));
    } catch (e) {
      setMessage(d, "error", h("pre", { class: "msg-pre" }, errorText(e)));
    }
  }

  async function reboot(d: Device): Promise<void> {
    const t = target(d);
    const ok = await confirmDialog({
      title: `Reboot ${text(d.name) || t.host}?`,
      body: `The board ${t.user}@${t.host} restarts; a measurement running on it stops.`,
      confirmLabel: "Reboot",
      danger: true,
    });
    if (!ok) return;
    setMessage(d, "info", "Sending reboot…");
    try {
      setMessage(d, "ok", await rebootDevice(t));
    } catch (e) {
      setMessage(d, "error", errorText(e));
    }
  }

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
      title: `Remove ${text(d.name) || text(d.host)}?`,
      body: "The board is taken off the list; nothing on the board changes.",
      confirmLabel: "Remove",
      danger: true,
    });
    if (!ok) return;
    const err = await change((list) => (sameBoard(list[index], d) ? list.filter((_, i) => i !== index) : CHANGED));
    if (err) setMessage(d, "error", err);
  }

  function editBoard(index: number | null): Promise<void> {
    const orig = index === null ? undefined : devices[index];
    return new Promise((resolve) => {
      const name = h("input", { type: "text", value: text(orig?.name), autocomplete: "off", "data-testid": "board-name" });
      const host = h("input", { type: "text", value: text(orig?.host), required: true, autocomplete: "off", spellcheck: "false", placeholder: "rp-f0a1b2.local", "data-testid": "board-host" });
      const user = h("input", { type: "text", value: orig ? text(orig.user) : "root", required: true, autocomplete: "off", spellcheck: "false", "data-testid": "board-user" });
      const err = h("p", { class: "note error", role: "alert", hidden: true });
      const save = h("button", { type: "submit", class: "btn primary", "data-testid": "board-save" }, index === null ? "Add board" : "Save");
      const cancel = h("button", { type: "button", class: "btn" }, "Cancel");
      const form = h(
        "form",
        { method: "dialog" },
        h("h2", {}, index === null ? "Add a board" : "Edit board"),
        field("Name (optional)", name),
        field("Host", host, "Host name or address the server reaches over SSH"),
        field("SSH user", user),
        err,
        h("div", { class: "dialog-actions" }, cancel, save),
      );
      const dlg = h("dialog", { class: "modal", "aria-label": index === null ? "Add a board" : "Edit board" }, form);
      cancel.addEventListener("click", () => dlg.close());
      dlg.addEventListener("close", () => {
        dlg.remove();
        resolve();
      });
      form.addEventListener("submit", (e) => {
        e.preventDefault();
        const entry = { host: host.value.trim(), user: user.value.trim(), name: name.value.trim() };
        if (!entry.host || !entry.user) {
          err.hidden = false;
          err.textContent = "Host and SSH user are both needed.";
          return;
        }
        save.disabled = true;
        void change((list) => {
          const patch = (d: Device): Device => {
            const out: Device = { ...d, host: entry.host, user: entry.user, name: entry.name };
            if (entry.name === "") delete out.name;
            return out;
          };
          if (index === null) return [...list, patch({})];
          if (!sameBoard(list[index], orig)) return CHANGED;
          return list.map((d, i) => (i === index ? patch(d) : d));
        }).then((problem) => {
          save.disabled = false;
          if (problem) {
            err.hidden = false;
            err.textContent = problem;
          } else {
            dlg.close();
          }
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
      h("p", { class: "muted small" }, "The server probes every board every 30 seconds; this list refreshes every few seconds. Check asks a board right now."),
      listError,
      emptyNote,
      h("div", { class: "table-wrap" }, table),
    ),
  );

  return {
    el,
    show() {
      void refresh();
      if (timer === undefined) timer = window.setInterval(() => void refresh(), REFRESH_MS);
    },
    hide() {
      if (timer !== undefined) window.clearInterval(timer);
      timer = undefined;
    },
  };
}
