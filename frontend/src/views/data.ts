import uPlot from "uplot";
import { deleteAllData, deleteSession, fetchText, getDataSessions, sessionZipUrl, type DataFile, type FullSession, type SessionFile } from "../api";
import { parseCsv, type Table } from "../csv";
import { clear, confirmDialog, errorText, field, formatBytes, h } from "../dom";

const SERIES_COLOURS = ["#58a6ff", "#a371f7", "#3fb950", "#d29922", "#ff7b72", "#39c5cf", "#e3b341", "#f778ba"];

// Names may hold spaces, "#" or "?", which must not end the path in a link.
function fileHref(session: string, file: string): string {
  return `/data/${encodeURIComponent(session)}/${encodeURIComponent(file)}`;
}

const SESSIONS_PER_PAGE = 20;

/** "2024-05-01_13-04-05" reads better as a date; other names are shown as they are. */
function sessionLabel(name: string): string | null {
  const m = /^(\d{4})-(\d{2})-(\d{2})_(\d{2})-(\d{2})-(\d{2})$/.exec(name);
  if (!m) return null;
  const d = new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3]), Number(m[4]), Number(m[5]), Number(m[6]));
  return d.toLocaleString(undefined, { dateStyle: "medium", timeStyle: "medium" });
}

/** The recording day ("2024-05-01") of a session named by its start time, as date inputs give it. */
function sessionDay(name: string): string | null {
  const m = /^(\d{4}-\d{2}-\d{2})[_ T]/.exec(name);
  return m ? (m[1] ?? null) : null;
}

function openImage(session: string, f: DataFile): void {
  const href = fileHref(session, f.name);
  const close = h("button", { type: "button", class: "btn", autofocus: true }, "Close");
  const dlg = h(
    "dialog",
    { class: "modal image-modal", "aria-label": f.name, "data-testid": "image-dialog" },
    h("div", { class: "panel-head" }, h("h2", {}, `${session} / ${f.name}`), h("span", { class: "spacer" }), h("a", { class: "btn", href, download: f.name }, "Download"), close),
    h("img", { src: href, alt: `${f.name} of session ${session}`, class: "large" }),
  );
  close.addEventListener("click", () => dlg.close());
  dlg.addEventListener("click", (e) => {
    if (e.target === dlg) dlg.close();
  });
  dlg.addEventListener("close", () => dlg.remove());
  document.body.appendChild(dlg);
  dlg.showModal();
}

function plotter(session: string, f: DataFile): HTMLElement {
  const box = h("div", { class: "plot-box", "data-testid": "plot-box" });
  const msg = h("p", { class: "muted small" }, "Loading…");
  box.appendChild(msg);
  let plot: uPlot | null = null;
  const resize = new ResizeObserver(() => {
    if (plot) plot.setSize({ width: Math.max(280, chartHost.clientWidth), height: 320 });
  });
  const chartHost = h("div", { class: "chart", "data-testid": "chart" });

  void fetchText(fileHref(session, f.name))
    .then((text) => {
      const table = parseCsv(text);
      clear(box);
      if (table.rows === 0 || table.columns.length === 0) {
        box.appendChild(h("p", { class: "muted" }, "The file holds no rows."));
        return;
      }
      build(table);
    })
    .catch((e: unknown) => {
      msg.textContent = `Could not load ${f.name}: ${errorText(e)}`;
      msg.className = "note error";
    });

  function build(table: Table): void {
    const numeric = table.columns.map((_, i) => (table.data[i] ?? []).some((v) => v !== null));
    const xSelect = h("select", { "data-testid": "x-column" }, h("option", { value: "-1" }, "row number"));
    table.columns.forEach((c, i) => {
      if (numeric[i]) xSelect.appendChild(h("option", { value: String(i), selected: i === 0 }, c));
    });
    const yBoxes = h("fieldset", { class: "y-columns" }, h("legend", {}, "Y columns"));
    const yInputs: HTMLInputElement[] = [];
    table.columns.forEach((c, i) => {
      if (!numeric[i]) return;
      const cb = h("input", { type: "checkbox", value: String(i), checked: i > 0 || table.columns.length === 1, "data-testid": "y-column" });
      yInputs.push(cb);
      yBoxes.appendChild(h("label", { class: "check-inline" }, cb, ` ${c}`));
    });
    const reset = h("button", { type: "button", class: "btn small" }, "Reset zoom");
    const info = h("span", { class: "muted small" }, `${table.rows} rows · drag across the chart to zoom, double-click to reset`);
    box.appendChild(h("div", { class: "row wrap end" }, field("X axis", xSelect), yBoxes, reset, info));
    box.appendChild(chartHost);

    function draw(): void {
      plot?.destroy();
      plot = null;
      const xi = Number(xSelect.value);
      const ys = yInputs.filter((c) => c.checked).map((c) => Number(c.value));
      let x: number[] = xi < 0 ? Array.from({ length: table.rows }, (_, i) => i) : (table.data[xi] ?? []).map((v) => v ?? NaN);
      // uPlot needs x in ascending order.
      const order = x.map((_, i) => i);
      if (x.some((v, i) => i > 0 && v < (x[i - 1] ?? -Infinity))) order.sort((a, b) => (x[a] ?? 0) - (x[b] ?? 0));
      x = order.map((i) => x[i] ?? NaN);
      const series: uPlot.Series[] = [{ label: xi < 0 ? "row" : table.columns[xi] ?? "x" }];
      const data: Array<Array<number | null>> = [x];
      ys.forEach((yi, k) => {
        const col = table.data[yi] ?? [];
        data.push(order.map((i) => col[i] ?? null));
        series.push({ label: table.columns[yi] ?? `y${k}`, stroke: SERIES_COLOURS[k % SERIES_COLOURS.length] ?? "#58a6ff", width: 1.5, spanGaps: false });
      });
      const axis = { stroke: "#8b949e", grid: { stroke: "rgba(255,255,255,0.07)" }, ticks: { stroke: "rgba(255,255,255,0.1)" } };
      plot = new uPlot(
        {
          width: Math.max(280, chartHost.clientWidth || 600),
          height: 320,
          scales: { x: { time: false } },
          series,
          axes: [axis, axis],
          cursor: { drag: { x: true, y: false } },
          legend: { live: true },
        },
        data as uPlot.AlignedData,
        chartHost,
      );
    }
    xSelect.addEventListener("change", draw);
    for (const c of yInputs) c.addEventListener("change", draw);
    reset.addEventListener("click", () => draw());
    draw();
    resize.observe(chartHost);
  }
  return box;
}

/** What the view can do with a file: plot a table, show an image, or neither. */
function fileKind(f: SessionFile): "plot" | "image" | null {
  if (!f.data) return null;
  return f.name.endsWith(".csv") ? "plot" : "image";
}

function plural(n: number, one: string, many = `${one}s`): string {
  return `${n} ${n === 1 ? one : many}`;
}

/** Every file and folder of a session in words, as the delete dialog and the card say it. */
export function contentsText(s: FullSession): string {
  const folders = s.files.filter((f) => f.type === "directory").length;
  const files = s.files.length - folders;
  return folders > 0 ? `${plural(files, "file")} and ${plural(folders, "folder")}` : plural(files, "file");
}

function sessionCard(s: FullSession, onDelete: (s: FullSession) => void): HTMLElement {
  const pngs = s.files.filter((f) => fileKind(f) === "image");
  const label = sessionLabel(s.name);
  const thumbs = h("div", { class: "thumbs" });
  for (const f of pngs) {
    const btn = h(
      "button",
      { type: "button", class: "thumb", "aria-label": `Open ${f.name} large`, "data-testid": "thumb" },
      h("img", { src: fileHref(s.name, f.name), alt: f.name, loading: "lazy" }),
      h("span", { class: "thumb-name" }, f.name),
    );
    btn.addEventListener("click", () => openImage(s.name, f));
    thumbs.appendChild(btn);
  }
  // Every file gets a row with its actions; plots open full width below the list.
  const plots = h("div", { class: "plots" });
  const fileList = h("ul", { class: "files" });
  for (const f of s.files) {
    const href = fileHref(s.name, f.name);
    const actions: HTMLElement[] = [];
    const kind = fileKind(f);
    if (kind === "plot") {
      const slot = h("div", { class: "plot-slot" });
      plots.appendChild(slot);
      const plotBtn = h("button", { type: "button", class: "btn small", "aria-expanded": "false", "aria-label": `Plot ${f.name}`, "data-testid": "plot-csv" }, "Plot");
      plotBtn.addEventListener("click", () => {
        const open = plotBtn.getAttribute("aria-expanded") === "true";
        clear(slot);
        plotBtn.setAttribute("aria-expanded", String(!open));
        plotBtn.textContent = open ? "Plot" : "Hide plot";
        if (!open) slot.append(h("div", { class: "plot-title mono small" }, f.name), plotter(s.name, f));
      });
      actions.push(plotBtn);
    } else if (kind === "image") {
      const view = h("button", { type: "button", class: "btn small", "aria-label": `View ${f.name}` }, "View");
      view.addEventListener("click", () => openImage(s.name, f));
      actions.push(view);
    }
    if (f.type !== "directory") actions.push(h("a", { class: "btn small", href, download: f.name, "aria-label": `Download ${f.name}` }, "Download"));
    const mark =
      kind === "plot"
        ? h("span", { class: "badge file-kind kind-plot", "data-testid": "file-kind" }, "plot")
        : kind === "image"
          ? h("span", { class: "badge file-kind kind-image", "data-testid": "file-kind" }, "image")
          : null;
    const about = f.type === "directory" ? "folder" : f.size !== null ? formatBytes(f.size) : f.type === "link" ? "link" : "";
    fileList.appendChild(
      h(
        "li",
        { "data-file": f.name, "data-kind": kind ?? "other", "data-testid": "session-file" },
        h("div", { class: "row" }, h("span", { class: `mono file-name${kind ? "" : " muted"}` }, f.name), mark, h("span", { class: "muted small" }, about), h("span", { class: "spacer" }), ...actions),
      ),
    );
  }
  const shown = s.files.filter((f) => fileKind(f) !== null).length;
  const del = h("button", { type: "button", class: "btn small danger-text", "aria-label": `Delete session ${s.name}`, "data-testid": "session-delete" }, "Delete");
  del.addEventListener("click", () => onDelete(s));
  return h(
    "article",
    { class: "session", "data-testid": "session", "data-session": s.name },
    h(
      "header",
      { class: "row" },
      h("h3", { class: "mono" }, s.name),
      label ? h("span", { class: "muted small" }, label) : null,
      h("span", { class: "spacer" }),
      h(
        "span",
        { class: "muted small", "data-testid": "session-files" },
        s.error !== undefined ? "contents unknown" : `${contentsText(s)}${s.files.length > 0 ? ` · ${shown > 0 ? shown : "nothing"} to plot or show` : ""}`,
      ),
      h("a", { class: "btn small", href: sessionZipUrl(s.name), download: `${s.name}.zip`, "aria-label": `Download zip of ${s.name}`, "data-testid": "session-zip" }, "Download zip"),
      del,
    ),
    s.error !== undefined ? h("p", { class: "note error small" }, `This session could not be listed: ${s.error}`) : null,
    s.files.length === 0 && s.error === undefined ? h("p", { class: "muted small" }, "The session directory is empty.") : null,
    h("div", { class: "session-body" }, pngs.length ? thumbs : null, fileList),
    plots,
  );
}

export function dataView(): { el: HTMLElement; show(): void; reveal(name: string): void } {
  let sessions: FullSession[] = [];
  let page = 0;
  const list = h("div", { class: "sessions", "data-testid": "sessions" });
  const status = h("p", { class: "note", role: "status", hidden: true, "data-testid": "data-status" });
  const refreshBtn = h("button", { type: "button", class: "btn" }, "Refresh");
  const deleteBtn = h("button", { type: "button", class: "btn danger", "data-testid": "delete-all" }, "Delete all data…");
  const search = h("input", { type: "search", placeholder: "Search session names", "aria-label": "Search sessions by name", "data-testid": "session-search", autocomplete: "off", spellcheck: "false" });
  const from = h("input", { type: "date", "aria-label": "Recorded on or after", "data-testid": "session-from" });
  const to = h("input", { type: "date", "aria-label": "Recorded on or before", "data-testid": "session-to" });
  const count = h("span", { class: "muted small", "data-testid": "session-count", "aria-live": "polite" });
  const prevBtn = h("button", { type: "button", class: "btn small", "data-testid": "data-prev" }, "‹ Newer");
  const nextBtn = h("button", { type: "button", class: "btn small", "data-testid": "data-next" }, "Older ›");
  const pageInfo = h("span", { class: "muted small", "data-testid": "data-page" });
  const pager = h("nav", { class: "board-pager", "aria-label": "Pages of sessions", hidden: true }, prevBtn, pageInfo, nextBtn);
  const tools = h("div", { class: "board-tools data-tools" }, search, field("From", from), field("To", to), count);

  const say = (cls: string, text: string) => {
    status.hidden = false;
    status.className = `note ${cls}`;
    status.textContent = text;
  };

  function filtered(): FullSession[] {
    const q = search.value.trim().toLowerCase();
    const lo = from.value;
    const hi = to.value;
    return sessions.filter((s) => {
      if (q && !s.name.toLowerCase().includes(q)) return false;
      if (lo || hi) {
        // Only sessions named by their start time have a date to compare.
        const day = sessionDay(s.name);
        if (day === null) return false;
        if (lo && day < lo) return false;
        if (hi && day > hi) return false;
      }
      return true;
    });
  }

  // Only one page of sessions is in the page at a time, so a long history
  // costs no more to show than a short one.
  function render(): void {
    const shown = filtered();
    const reversed = from.value !== "" && to.value !== "" && from.value > to.value;
    for (const input of [from, to]) {
      if (reversed) input.setAttribute("aria-invalid", "true");
      else input.removeAttribute("aria-invalid");
    }
    const pages = Math.max(1, Math.ceil(shown.length / SESSIONS_PER_PAGE));
    page = Math.min(Math.max(0, page), pages - 1);
    const slice = shown.slice(page * SESSIONS_PER_PAGE, (page + 1) * SESSIONS_PER_PAGE);
    clear(list);
    if (sessions.length === 0) list.appendChild(h("p", { class: "muted", "data-testid": "no-data" }, "No recorded sessions. Runs of the measurement program record into data/."));
    else if (shown.length === 0) list.appendChild(h("p", { class: "muted", "data-testid": "no-session-match" }, reversed ? "No session matches: the From date is later than the To date." : "No session matches the search."));
    for (const s of slice) list.appendChild(sessionCard(s, (x) => void remove(x)));
    count.textContent = shown.length === sessions.length ? `${sessions.length} ${sessions.length === 1 ? "session" : "sessions"}` : `${shown.length} of ${sessions.length} sessions match`;
    pager.hidden = pages <= 1;
    pageInfo.textContent = `${page * SESSIONS_PER_PAGE + 1}–${page * SESSIONS_PER_PAGE + slice.length} of ${shown.length}`;
    prevBtn.disabled = page === 0;
    nextBtn.disabled = page >= pages - 1;
    deleteBtn.disabled = sessions.length === 0;
    tools.hidden = sessions.length === 0;
  }

  async function load(): Promise<void> {
    try {
      sessions = await getDataSessions();
      render();
    } catch (e) {
      say("error", `Could not list the data: ${errorText(e)}`);
    }
  }

  async function remove(s: FullSession): Promise<void> {
    const what = s.error !== undefined ? "everything in it" : s.files.length === 0 ? "nothing else (it is empty)" : `its ${contentsText(s)}`;
    const ok = await confirmDialog({
      title: `Delete session ${s.name}?`,
      body: `The directory data/${s.name} and ${what} are removed from the server. This cannot be undone.`,
      confirmLabel: "Delete session",
      danger: true,
    });
    if (!ok) return;
    try {
      await deleteSession(s.name);
      sessions = sessions.filter((x) => x !== s);
      render();
      say("ok", `Session ${s.name} deleted`);
    } catch (e) {
      say("error", `Could not delete ${s.name}: ${errorText(e)}`);
      await load();
    }
  }

  for (const input of [search, from, to]) {
    input.addEventListener("input", () => {
      page = 0;
      render();
    });
  }
  prevBtn.addEventListener("click", () => {
    page -= 1;
    render();
    list.scrollIntoView({ block: "start" });
  });
  nextBtn.addEventListener("click", () => {
    page += 1;
    render();
    list.scrollIntoView({ block: "start" });
  });
  refreshBtn.addEventListener("click", () => {
    status.hidden = true;
    void load();
  });
  deleteBtn.addEventListener("click", () => {
    void confirmDialog({
      title: "Delete all recorded data?",
      body: "Every session directory in data/ and everything in it is removed from the server. This cannot be undone.",
      confirmLabel: "Delete everything",
      danger: true,
      typeToConfirm: "delete all",
    }).then(async (ok) => {
      if (!ok) return;
      try {
        const msg = await deleteAllData();
        say("ok", msg || "All data deleted");
      } catch (e) {
        say("error", `Delete failed: ${errorText(e)}`);
      }
      await load();
    });
  });

  const el = h(
    "div",
    { class: "view data-view" },
    h(
      "section",
      { class: "panel", "aria-labelledby": "data-heading" },
      h("div", { class: "panel-head" }, h("h2", { id: "data-heading" }, "Data"), h("span", { class: "spacer" }), refreshBtn, deleteBtn),
      status,
      tools,
      list,
      pager,
    ),
  );
  return {
    el,
    show() {
      void load();
    },
    /** Shows the sessions whose names match `name`, as a search would. */
    reveal(name: string) {
      search.value = name;
      search.dispatchEvent(new Event("input"));
    },
  };
}
