// The Configuration view: the editor's state and the page that shows it.
// What it decides is in config-state, the form and the raw editor draw it,
// and config-actions loads and saves.
import { leavingForLogin } from "../api";
import { clear, confirmDialog, h } from "../dom";
import { jsonProblemText } from "../json-problem";
import { onServerBack } from "../reach";
import { loadConfig, saveEdits, type ConfigContext, type LoadOptions } from "./config-actions";
import { clearDraft, writeDraft, type Draft } from "./config-draft";
import { invalidFields, renderForm, type FormHooks } from "./config-form";
import { configHistoryPanel } from "./config-history-view";
import { rawEditor } from "./config-raw";
import { changedSinceDraft, inFieldOrder, invalidFieldsText, withUndo, type EditorState, type Json } from "./config-state";

export function configView(): { el: HTMLElement; show(): void; reveal(rest: string): void } {
  const st: EditorState = { doc: [], mode: "form", dirty: false, loaded: false, baseText: "[]", loadedAt: Date.now(), undos: [] };

  const formArea = h("div", { class: "config-form", "data-testid": "config-form" });
  const status = h("p", { class: "note", role: "status", hidden: true, "data-testid": "config-status" });
  const raw = rawEditor(() => {
    // A refusal of the form no longer holds once the text is valid.
    if (status.dataset.about === "raw") status.hidden = true;
  });
  const draftNote = h("div", { class: "note info", hidden: true, "data-testid": "config-draft" });
  const undoText = h("span", {});
  const undoBtn = h("button", { type: "button", class: "btn small", "data-testid": "config-undo" }, "Undo");
  const undoBar = h("div", { class: "note info undo-bar", role: "status", hidden: true }, undoText, undoBtn);
  const saveBtn = h("button", { type: "button", class: "btn primary", "data-testid": "config-save" }, "Save…");
  const reloadBtn = h("button", { type: "button", class: "btn" }, "Reload");
  const formTab = h("button", { type: "button", class: "seg", "aria-pressed": "true" }, "Form");
  const rawTab = h("button", { type: "button", class: "seg", "aria-pressed": "false", "data-testid": "config-raw-tab" }, "Raw JSON");
  const dirtyNote = h("span", { class: "muted small", "data-testid": "config-dirty" });

  /** `about` names what the message refuses, so that fixing it takes the message away. */
  function say(kind: "ok" | "error" | "info", msg: string, about?: "raw"): void {
    status.hidden = false;
    delete status.dataset.about;
    if (about) status.dataset.about = about;
    status.className = `note ${kind}`;
    status.textContent = msg;
  }

  function persistDraft(): void {
    if (!st.dirty) return;
    const text = st.mode === "raw" ? raw.text.value : JSON.stringify(st.doc);
    const kept = writeDraft({ base: st.baseText, mode: st.mode, text });
    dirtyNote.textContent = kept ? "Unsaved changes (kept in this browser)" : "Unsaved changes";
  }

  function markDirty(): void {
    st.dirty = true;
    persistDraft();
  }

  function markClean(): void {
    st.dirty = false;
    dirtyNote.textContent = "";
    draftNote.hidden = true;
    clearDraft();
  }

  // Leaving the page with edits asks first; the draft is kept either way.
  // A detour through the login page is not asked about: the draft carries the edits across it.
  window.addEventListener("beforeunload", (e) => {
    if (!st.dirty || leavingForLogin()) return;
    persistDraft();
    e.preventDefault();
    e.returnValue = "";
  });

  function showUndo(): void {
    const last = st.undos[st.undos.length - 1];
    undoBar.hidden = !last;
    if (last) undoText.textContent = `${last.text} `;
  }
  undoBtn.addEventListener("click", () => {
    const u = st.undos.pop();
    if (!u) return;
    u.restore();
    markDirty();
    drawForm();
    showUndo();
  });

  const formHooks: FormHooks = {
    changed: markDirty,
    edited(undo) {
      if (undo) {
        st.undos = withUndo(st.undos, undo);
        showUndo();
      }
      markDirty();
      drawForm();
      if (undo) undoBtn.focus();
    },
  };
  const drawForm = () => renderForm(formArea, st.doc, formHooks);

  raw.text.addEventListener("input", () => {
    markDirty();
    raw.validate();
  });

  function showMode(next: "form" | "raw"): void {
    st.mode = next;
    formArea.hidden = st.mode !== "form";
    raw.el.hidden = st.mode !== "raw";
    formTab.setAttribute("aria-pressed", String(st.mode === "form"));
    rawTab.setAttribute("aria-pressed", String(st.mode === "raw"));
  }

  function setMode(next: "form" | "raw"): void {
    if (next === st.mode) return;
    if (next === "form") {
      const v = raw.validate();
      if (v === undefined) {
        say("error", `The form cannot show this text: the JSON is not valid (${raw.problem()}). Fix it in the raw editor first.`, "raw");
        raw.goToProblem();
        return;
      }
      st.doc = v;
      status.hidden = true;
      drawForm();
    } else {
      raw.text.value = JSON.stringify(st.doc, null, 2);
      raw.validate();
    }
    showMode(next);
    persistDraft();
  }
  formTab.addEventListener("click", () => setMode("form"));
  rawTab.addEventListener("click", () => setMode("raw"));

  function showDocument(text: string, preferred: "form" | "raw", keyOrder?: string[][]): boolean {
    try {
      st.doc = JSON.parse(text) as Json;
    } catch (e) {
      // A file written by hand may be broken; show it as it is so it can be fixed.
      showMode("raw");
      raw.text.value = text;
      raw.validate();
      say("error", `The stored configuration is not valid JSON (${jsonProblemText(text, e)}); fix it below.`);
      return false;
    }
    if (keyOrder) st.doc = inFieldOrder(st.doc, keyOrder);
    if (preferred === "raw") {
      raw.text.value = JSON.stringify(st.doc, null, 2);
      raw.validate();
    }
    showMode(preferred);
    drawForm();
    return true;
  }

  function restoreDraft(d: Draft, currentText: string): void {
    st.baseText = d.base;
    st.loadedAt = d.savedAt;
    if (d.mode === "raw") {
      showMode("raw");
      raw.text.value = d.text;
      raw.validate();
      try {
        st.doc = JSON.parse(d.text) as Json;
      } catch {
        // Stays in the raw editor until it parses.
      }
    } else if (!showDocument(d.text, "form")) {
      return;
    }
    st.dirty = true;
    persistDraft();
    const changed = changedSinceDraft(d, currentText);
    clear(draftNote);
    const discard = h("button", { type: "button", class: "btn small", "data-testid": "config-discard" }, "Discard them");
    discard.addEventListener("click", () => {
      markClean();
      void load();
    });
    draftNote.append(
      `Your unsaved edits from ${new Date(d.savedAt).toLocaleString()} are back. They are not saved yet. `,
      changed ? h("strong", {}, "The stored configuration has changed since; Save shows both changes. ") : "",
      discard,
    );
    draftNote.className = changed ? "note warn" : "note info";
    draftNote.hidden = false;
  }

  function offerDraft(d: Draft, currentText: string): void {
    clear(draftNote);
    const restore = h("button", { type: "button", class: "btn small", "data-testid": "config-restore" }, "Restore them");
    const discard = h("button", { type: "button", class: "btn small", "data-testid": "config-discard" }, "Discard them");
    restore.addEventListener("click", () => restoreDraft(d, currentText));
    discard.addEventListener("click", () => {
      clearDraft();
      draftNote.hidden = true;
    });
    draftNote.append(`Unsaved configuration edits from another window (${new Date(d.savedAt).toLocaleString()}) are kept in this browser. `, restore, " ", discard);
    draftNote.className = "note info";
    draftNote.hidden = false;
  }

  const ctx: ConfigContext = {
    state: st,
    say,
    hideStatus() {
      status.hidden = true;
    },
    startFrom(body) {
      st.loaded = true;
      st.undos = [];
      showUndo();
      st.dirty = false;
      dirtyNote.textContent = "";
      draftNote.hidden = true;
      st.baseText = body;
      st.loadedAt = Date.now();
    },
    markClean,
    showDocument,
    restoreDraft,
    offerDraft,
    valueToSave() {
      if (st.mode === "raw") {
        const value = raw.validate();
        if (value === undefined) {
          say("error", `Not saved: the JSON text is not valid (${raw.problem()}).`, "raw");
          raw.goToProblem();
        }
        return value;
      }
      const bad = invalidFields(formArea);
      if (bad.names.length > 0) {
        say("error", invalidFieldsText(bad.names));
        bad.first?.focus();
        return undefined;
      }
      return st.doc;
    },
    saving(on) {
      saveBtn.disabled = on;
    },
    saved: () => void history.refresh(),
  };
  const load = (opts?: LoadOptions) => loadConfig(ctx, opts);

  saveBtn.addEventListener("click", () => void saveEdits(ctx));
  // A load that failed while the server was away is retried when it is back.
  onServerBack(() => {
    if (!st.loaded) void load();
  });
  reloadBtn.addEventListener("click", () => {
    if (!st.dirty) {
      void load();
      return;
    }
    void confirmDialog({ title: "Discard your changes?", body: "Reloading replaces the edits that are not saved.", confirmLabel: "Discard and reload", danger: true }).then((ok) => {
      if (!ok) return;
      markClean();
      void load();
    });
  });

  const history = configHistoryPanel({
    dirty: () => st.dirty,
    async restored(message) {
      markClean();
      await load({ keepStatus: true });
      say("ok", message);
    },
  });

  const el = h(
    "div",
    { class: "view config-view" },
    h(
      "section",
      { class: "panel", "aria-labelledby": "config-heading" },
      h(
        "div",
        { class: "panel-head" },
        h("h2", { id: "config-heading" }, "Configuration"),
        h("div", { class: "segmented", role: "group", "aria-label": "Editor" }, formTab, rawTab),
      ),
      h("p", { class: "muted small" }, "vantrel_tui_config.json: a list of objects. Keys are stored in sorted order and numbers in their shortest form."),
      draftNote,
      status,
      formArea,
      raw.el,
      // Kept in view at the bottom of the screen while a long form scrolls.
      h("div", { class: "save-bar", "data-testid": "config-save-bar" }, undoBar, h("span", { class: "spacer" }), dirtyNote, reloadBtn, saveBtn),
    ),
    history.el,
  );
  return {
    el,
    show() {
      if (!st.loaded || !st.dirty) void load();
      void history.refresh();
    },
    /** "version/<sha256>": the version a job ran with, against now. */
    reveal(rest: string) {
      const m = /^version\/([0-9a-f]{64})$/.exec(rest);
      if (m) history.reveal(m[1]!);
    },
  };
}
