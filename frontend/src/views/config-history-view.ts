// The Configuration view's list of earlier versions: when each was saved,
// by whom and from where, its size; the difference between any of them and
// the file now; and a restore, after a confirm.
import { getConfigText, getConfigVersionText, restoreConfigVersion, type ConfigHistory, type ConfigVersion } from "../api";
import { configHistory, onConfigHistoryChange, versionTime, versionWithSha } from "../config-versions";
import { clear, confirmDialog, errorText, h } from "../dom";
import { diffView, lineDiff } from "../jsondiff";

function sizeText(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} kB`;
  return `${(bytes / 1024 / 1024).toFixed(1)} MB`;
}

function fullTime(time: string): string {
  const d = new Date(time);
  return Number.isNaN(d.getTime()) ? time : d.toLocaleString();
}

export interface HistoryPanelHooks {
  /** Whether the editor holds edits that a restore would discard. */
  dirty(): boolean;
  /** A restore replaced the stored file: the editor loads it. */
  restored(message: string): Promise<void>;
}

export function configHistoryPanel(hooks: HistoryPanelHooks) {
  let hist: ConfigHistory | null = null;
  let selected: string | null = null; // id of the version whose difference is shown
  let wanted: string | null = null; // a job's digest waiting for the list

  const list = h("ol", { class: "config-versions", "aria-labelledby": "config-history-heading", "data-testid": "config-versions" });
  const note = h("p", { class: "muted small", role: "status", "data-testid": "config-history-note" });
  const compare = h("div", { class: "config-compare", hidden: true, "data-testid": "config-compare", tabindex: "-1" });
  const el = h(
    "section",
    { class: "panel config-history", "aria-labelledby": "config-history-heading" },
    h("div", { class: "panel-head" }, h("h2", { id: "config-history-heading" }, "Earlier versions")),
    h("p", { class: "muted small" }, "Every save keeps the version it replaces. Jobs name the version they ran with."),
    note,
    list,
    compare,
  );

  function whoText(v: ConfigVersion): string {
    if (v.who === null) return "saved outside the panel, or before the activity log kept it";
    return `by ${v.who} from ${v.address ?? "?"}`;
  }

  function render(): void {
    clear(list);
    if (!hist) return;
    const rows: { v: ConfigVersion; current: boolean }[] = [];
    if (hist.current) rows.push({ v: hist.current, current: true });
    for (const v of hist.versions) rows.push({ v, current: false });
    note.textContent =
      hist.versions.length === 0
        ? "No earlier versions yet: the first save keeps the one it replaces."
        : `${hist.versions.length} earlier ${hist.versions.length === 1 ? "version" : "versions"} kept (the newest ${hist.max_versions}, at most ${sizeText(hist.max_bytes)}).`;
    for (const { v, current } of rows) {
      // Saves minutes apart are told apart by their seconds.
      const when = versionTime(v.time, { seconds: true });
      const show = h("button", { type: "button", class: "btn small", "aria-pressed": String(selected === v.id), "data-testid": "config-version-compare" }, current ? "Show" : "Compare");
      show.addEventListener("click", () => void select(v));
      const actions = h("div", { class: "row config-version-actions" }, show);
      if (!current) {
        const restore = h("button", { type: "button", class: "btn small", "data-testid": "config-version-restore" }, "Restore…");
        restore.addEventListener("click", () => void restoreVersion(v, restore));
        actions.appendChild(restore);
      }
      list.appendChild(
        h(
          "li",
          { class: selected === v.id ? "config-version selected" : "config-version", "data-testid": "config-version", "data-id": v.id, "data-sha": v.sha256 },
          h(
            "div",
            { class: "config-version-head" },
            h("time", { datetime: v.time, title: fullTime(v.time) }, current ? `now, saved ${when}` : when),
            current ? h("span", { class: "badge" }, "current") : null,
          ),
          h("div", { class: "small muted" }, whoText(v), ` · ${sizeText(v.bytes)}`),
          actions,
        ),
      );
    }
  }

  async function select(v: ConfigVersion): Promise<void> {
    selected = v.id;
    render();
    clear(compare);
    compare.hidden = false;
    const when = versionTime(v.time, { seconds: true });
    compare.appendChild(h("p", { class: "muted small" }, "Loading…"));
    try {
      const [then, now] = await Promise.all([v.id === "current" ? getConfigText() : getConfigVersionText(v.id), getConfigText()]);
      if (selected !== v.id) return;
      clear(compare);
      compare.append(
        h("h3", {}, v.id === "current" ? `The configuration now (saved ${when})` : `The configuration of ${when} against now`),
        h("p", { class: "small muted" }, v.id === "current" ? "This is the stored configuration." : `“−” lines are the version of ${when}, “+” lines the stored configuration now.`),
        diffView(lineDiff(then, now)),
      );
    } catch (e) {
      clear(compare);
      compare.appendChild(h("p", { class: "note error", role: "alert" }, `Could not load that version: ${errorText(e)}`));
    }
  }

  async function restoreVersion(v: ConfigVersion, btn: HTMLButtonElement): Promise<void> {
    const when = versionTime(v.time, { seconds: true });
    const ok = await confirmDialog({
      title: `Restore the configuration of ${when}?`,
      body: `It replaces the stored configuration; the one it replaces is kept here.${hooks.dirty() ? " Your unsaved edits are discarded." : ""}`,
      confirmLabel: "Restore",
      danger: hooks.dirty(),
    });
    if (!ok) return;
    btn.disabled = true;
    try {
      await restoreConfigVersion(v.id);
      await refresh();
      await hooks.restored(`Restored the configuration of ${when}. The one it replaced is kept in the list below.`);
    } catch (e) {
      note.textContent = `Not restored: ${errorText(e)}`;
    } finally {
      btn.disabled = false;
    }
  }

  async function refresh(): Promise<void> {
    try {
      hist = await configHistory(true);
    } catch (e) {
      note.textContent = `Could not load the earlier versions: ${errorText(e)}`;
      return;
    }
    if (selected !== null && selected !== "current" && !hist.versions.some((v) => v.id === selected)) {
      selected = null;
      compare.hidden = true;
    }
    render();
    if (wanted !== null) openSha(wanted);
    else if (selected !== null) {
      const v = selected === "current" ? hist.current : hist.versions.find((x) => x.id === selected);
      if (v) void select(v);
    }
  }

  function openSha(sha: string): void {
    if (!hist) {
      wanted = sha;
      return;
    }
    wanted = null;
    const v = versionWithSha(hist, sha);
    if (!v) {
      selected = null;
      render();
      clear(compare);
      compare.hidden = false;
      compare.appendChild(h("p", { class: "note warn", role: "status" }, `The configuration with SHA-256 ${sha.slice(0, 12)}… is no longer kept: the history holds the newest ${hist.max_versions} versions.`));
      compare.scrollIntoView({ block: "start" });
      compare.focus({ preventScroll: true });
    } else {
      // The difference is what the link was followed for: it comes into view once loaded.
      void select(v).then(() => {
        compare.scrollIntoView({ block: "start" });
        compare.focus({ preventScroll: true });
      });
    }
  }

  onConfigHistoryChange(() => {
    if (el.isConnected) void refresh();
  });

  return {
    el,
    refresh,
    /** Opens the version a job ran with, by its digest. */
    reveal(sha: string): void {
      // The list is fetched again: the job may have started after a save.
      wanted = sha;
      void refresh();
    },
  };
}
