// The Activity view: what operators did, newest first, from the server's
// audit trail, with new entries as they happen.
import { getAudit } from "../api";
import { clear, errorText, h } from "../dom";
import { pageEvents } from "../events";
import { configLink } from "../config-versions";
import { ACTIONS, auditEntryOf, auditPageOf, configShaOf, detailText, linksOf, matches, mergeEntries, type AuditEntry, type Filter } from "./activity-model";
import "./activity.css";
import { againOfEntry, type Again } from "./run-again";

const PAGE = 100;

export function activityView(runAgain: (a: Again) => void): { el: HTMLElement; show(): void; hide(): void } {
  const events = pageEvents();
  let entries: AuditEntry[] = [];
  // The id to page back from; null once the oldest entry kept is here.
  let next: number | null = null;
  let loaded = false;
  let shownNow = false;
  // Set when the stream may have missed entries while the view was hidden.
  let stale = false;
  let loading = false;
  const filter: Filter = { action: "", subject: "" };

  const actionSelect = h(
    "select",
    { id: "activity-action", "data-testid": "activity-action" },
    h("option", { value: "" }, "All actions"),
    ...ACTIONS.map((a) => h("option", { value: a }, a)),
  );
  const subject = h("input", {
    id: "activity-subject",
    type: "search",
    placeholder: "host or job number",
    autocomplete: "off",
    spellcheck: "false",
    "data-testid": "activity-subject",
  });
  const list = h("ol", { class: "activity-list", "data-testid": "activity-list", "aria-labelledby": "activity-heading" });
  const summary = h("p", { class: "muted small", "data-testid": "activity-summary", role: "status" });
  const errorEl = h("p", { class: "note error", role: "alert", hidden: true });
  const olderBtn = h("button", { type: "button", class: "btn", "data-testid": "activity-older" }, "Older entries");
  const oldestNote = h("p", { class: "muted small", hidden: true, "data-testid": "activity-oldest" }, "This is the oldest entry the server keeps.");

  function entryItem(e: AuditEntry): HTMLElement {
    const when = new Date(e.time);
    const local = Number.isNaN(when.getTime()) ? e.time : when.toLocaleString();
    const links: HTMLElement[] = linksOf(e).map((l) => h("a", { href: l.href, class: `activity-link ${l.kind}`, "data-testid": `activity-${l.kind}-link` }, l.label));
    const config = configShaOf(e);
    const configEl = config ? configLink(config) : null;
    if (configEl) links.push(configEl);
    const detail = detailText(e);
    const a = againOfEntry(e);
    if (a) {
      const btn = h("button", { type: "button", class: "btn small", "aria-haspopup": "dialog", "data-testid": "activity-again" }, a.kind === "run" ? "Run again" : "Deploy again");
      btn.addEventListener("click", () => runAgain(a));
      links.push(btn);
    }
    return h(
      "li",
      { class: "activity-entry", "data-testid": "activity-entry", "data-id": String(e.id), "data-action": e.action },
      h(
        "div",
        { class: "activity-head" },
        h("time", { datetime: e.time, title: `${e.time} (UTC)`, class: "small muted" }, local),
        h("span", { class: "activity-action mono" }, e.action),
        h("span", { class: `activity-outcome ${e.outcome}`, "data-testid": "activity-outcome" }, e.outcome),
        h("span", { class: "small muted activity-who", title: "Who (a short tag of the session, or \"open\" without a password) and from which address" }, `${e.who} from ${e.address || "?"}`),
      ),
      detail ? h("div", { class: "small mono activity-detail" }, detail) : null,
      links.length > 0 ? h("div", { class: "activity-links small" }, ...links) : null,
    );
  }

  function render(): void {
    const shown = entries.filter((e) => matches(e, filter));
    clear(list);
    list.append(...shown.map(entryItem));
    const filtered = filter.action !== "" || filter.subject.trim() !== "";
    if (!loaded) summary.textContent = "Loading…";
    else if (entries.length === 0) summary.textContent = "Nothing has been recorded yet.";
    else if (filtered) summary.textContent = `${shown.length} of the ${entries.length} entries loaded match.`;
    else summary.textContent = `${entries.length} ${entries.length === 1 ? "entry" : "entries"} loaded, newest first.`;
    olderBtn.hidden = !loaded || next === null;
    oldestNote.hidden = !loaded || next !== null || entries.length === 0;
  }

  async function load(before?: number): Promise<void> {
    if (loading) return;
    loading = true;
    olderBtn.disabled = true;
    try {
      const page = auditPageOf(await getAudit(PAGE, before));
      if (!page) throw new Error("The server's answer is not an audit page");
      // A first page starts over: entries missed while away would leave a gap.
      entries = before === undefined ? mergeEntries(page.entries, entries.filter((e) => e.id > (page.entries[0]?.id ?? 0))) : mergeEntries(entries, page.entries);
      if (before === undefined || page.entries.length > 0) next = page.next;
      loaded = true;
      stale = false;
      errorEl.hidden = true;
    } catch (e) {
      errorEl.textContent = `Could not load the activity: ${errorText(e)}`;
      errorEl.hidden = false;
    } finally {
      loading = false;
      olderBtn.disabled = false;
      render();
    }
  }

  actionSelect.addEventListener("change", () => {
    filter.action = actionSelect.value;
    render();
  });
  subject.addEventListener("input", () => {
    filter.subject = subject.value;
    render();
  });
  olderBtn.addEventListener("click", () => {
    if (next !== null) void load(next);
  });

  events.on("audit", (data) => {
    const e = auditEntryOf(data);
    if (!e || !loaded) return;
    entries = mergeEntries([e], entries);
    if (shownNow) render();
  });
  events.onResync(() => {
    if (shownNow) void load();
    else stale = true;
  });

  const el = h(
    "div",
    { class: "view activity-view" },
    h(
      "section",
      { class: "panel", "aria-labelledby": "activity-heading" },
      h("div", { class: "panel-head" }, h("h2", { id: "activity-heading" }, "Activity")),
      h("p", { class: "muted small" }, "What was done in the panel, by whom and from where: runs, deploys, stops, board actions, saves, uploads, deletions and sign-ins, refused ones too. New entries appear as they happen."),
      h(
        "div",
        { class: "activity-filters", role: "search", "aria-label": "Filter the activity" },
        h("label", { for: "activity-action" }, "Action", actionSelect),
        h("label", { for: "activity-subject" }, "Board or job", subject),
      ),
      summary,
      errorEl,
      list,
      h("div", { class: "activity-more" }, olderBtn, oldestNote),
    ),
  );
  render();

  return {
    el,
    show() {
      shownNow = true;
      if (!loaded || stale) void load();
      else render();
    },
    hide() {
      shownNow = false;
    },
  };
}
