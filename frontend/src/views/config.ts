import { getConfigText, leavingForLogin, saveConfig } from "../api";
import { clear, confirmDialog, errorText, field, h } from "../dom";
import { findJsonProblem, jsonProblemText } from "../json-problem";
import { canonicalJson } from "../jsondiff";
import { onServerBack } from "../reach";
import { clearDraft, readDraft, tabId, writeDraft, type Draft } from "./config-draft";
import { configHistoryPanel } from "./config-history-view";
import { reviewDialog } from "./config-review";

type Json = null | boolean | number | string | Json[] | { [k: string]: Json };
type Obj = { [k: string]: Json };

const isObj = (v: unknown): v is Obj => typeof v === "object" && v !== null && !Array.isArray(v);

/** The stored form of a text from the server; text that is not JSON is compared as it is. */
function storedForm(text: string): string {
  try {
    return canonicalJson(JSON.parse(text));
  } catch {
    return text;
  }
}

function entryName(item: Json | undefined, i: number): string {
  return isObj(item) && typeof item.name === "string" && item.name !== "" ? `“${item.name}”` : `entry ${i + 1}`;
}

/** The order of each entry's fields, to show them again in that order after the server sorted them. */
function fieldOrder(v: Json): string[][] {
  return Array.isArray(v) ? v.map((item) => (isObj(item) ? Object.keys(item) : [])) : [];
}

function inFieldOrder(v: Json, order: string[][]): Json {
  if (!Array.isArray(v)) return v;
  return v.map((item, i) => {
    const keys = order[i];
    if (!isObj(item) || !keys) return item;
    const out: Obj = {};
    for (const k of keys) if (k in item) out[k] = item[k] as Json;
    for (const k of Object.keys(item)) if (!(k in out)) out[k] = item[k] as Json;
    return out;
  });
}

/** Why a number field's text is not a number. */
function numberProblem(text: string): string {
  const t = text.trim();
  if (t === "") return "Enter a number.";
  if (/^[+-]?\d*,\d+$/.test(t)) return `“${t}” is not a number: write the decimal point as “.” (${t.replace(",", ".")}).`;
  return `“${t}” is not a number.`;
}

/** A deletion that the operator can take back. */
interface Undo {
  text: string;
  restore(): void;
}

export function configView(): { el: HTMLElement; show(): void; reveal(rest: string): void } {
  let doc: Json = [];
  let mode: "form" | "raw" = "form";
  let dirty = false;
  let loaded = false;
  // The document as the server sent it when the edits began, and when that was.
  let baseText = "[]";
  let loadedAt = Date.now();
  let undos: Undo[] = [];
  let controlIds = 0;

  const formArea = h("div", { class: "config-form", "data-testid": "config-form" });
  const raw = h("textarea", { class: "raw-json", spellcheck: "false", rows: 18, wrap: "off", "aria-label": "Configuration as JSON", "data-testid": "config-raw" });
  // Line numbers beside the text; lines do not wrap, so each number stays level with its line.
  const gutter = h("pre", { class: "raw-gutter", "aria-hidden": "true", "data-testid": "config-raw-lines" });
  const rawErrorText = h("span", {});
  const rawErrorGo = h("button", { type: "button", class: "btn small", "data-testid": "config-raw-error-go" }, "Go there");
  const rawError = h("p", { class: "note error", role: "alert", hidden: true, "data-testid": "config-raw-error" }, rawErrorText, " ", rawErrorGo);
  const rawArea = h("div", { class: "config-raw", hidden: true }, h("div", { class: "raw-box" }, gutter, raw), rawError);
  let rawProblemAt = -1;
  let gutterKey = "";
  const status = h("p", { class: "note", role: "status", hidden: true, "data-testid": "config-status" });
  const draftNote = h("div", { class: "note info", hidden: true, "data-testid": "config-draft" });
  const undoText = h("span", {});
  const undoBtn = h("button", { type: "button", class: "btn small", "data-testid": "config-undo" }, "Undo");
  const undoBar = h("div", { class: "note info undo-bar", role: "status", hidden: true }, undoText, undoBtn);
  const saveBtn = h("button", { type: "button", class: "btn primary", "data-testid": "config-save" }, "Save…");
  const reloadBtn = h("button", { type: "button", class: "btn" }, "Reload");
  const formTab = h("button", { type: "button", class: "seg", "aria-pressed": "true" }, "Form");
  const rawTab = h("button", { type: "button", class: "seg", "aria-pressed": "false", "data-testid": "config-raw-tab" }, "Raw JSON");
  const dirtyNote = h("span", { class: "muted small", "data-testid": "config-dirty" });

  function say(kind: "ok" | "error" | "info", msg: string): void {
    status.hidden = false;
    delete status.dataset.about;
    status.className = `note ${kind}`;
    status.textContent = msg;
  }

  function persistDraft(): void {
    if (!dirty) return;
    const text = mode === "raw" ? raw.value : JSON.stringify(doc);
    const kept = writeDraft({ base: baseText, mode, text });
    dirtyNote.textContent = kept ? "Unsaved changes (kept in this browser)" : "Unsaved changes";
  }

  function markDirty(): void {
    dirty = true;
    persistDraft();
  }

  function markClean(): void {
    dirty = false;
    dirtyNote.textContent = "";
    draftNote.hidden = true;
    clearDraft();
  }

  // Leaving the page with edits asks first; the draft is kept either way.
  // A detour through the login page is not asked about: the draft carries the edits across it.
  window.addEventListener("beforeunload", (e) => {
    if (!dirty || leavingForLogin()) return;
    persistDraft();
    e.preventDefault();
    e.returnValue = "";
  });

  function showUndo(): void {
    const last = undos[undos.length - 1];
    undoBar.hidden = !last;
    if (last) undoText.textContent = `${last.text} `;
  }
  function pushUndo(u: Undo): void {
    undos.push(u);
    if (undos.length > 20) undos = undos.slice(-20);
    showUndo();
  }
  undoBtn.addEventListener("click", () => {
    const u = undos.pop();
    if (!u) return;
    u.restore();
    markDirty();
    renderForm();
    showUndo();
  });

  function drawGutter(errorLine: number): void {
    const count = raw.value.split("\n").length;
    const key = `${count}:${errorLine}`;
    if (key !== gutterKey) {
      gutterKey = key;
      clear(gutter);
      const numbers = (from: number, to: number) => Array.from({ length: Math.max(0, to - from) }, (_, k) => String(from + k)).join("\n");
      if (errorLine < 1 || errorLine > count) gutter.textContent = numbers(1, count + 1);
      else {
        gutter.append(
          errorLine > 1 ? `${numbers(1, errorLine)}\n` : "",
          h("span", { class: "raw-gutter-error", "data-testid": "config-raw-error-line" }, String(errorLine)),
          errorLine < count ? `\n${numbers(errorLine + 1, count + 1)}` : "",
        );
      }
      // Room for one more line than the text has, so the last number can scroll level with its line.
      gutter.append("\n ");
    }
    gutter.scrollTop = raw.scrollTop;
  }
  raw.addEventListener("scroll", () => {
    gutter.scrollTop = raw.scrollTop;
  });

  /** Why the raw text is not JSON ("line 3:5: …"), shown under the editor; the value when it is. */
  function validateRaw(): Json | undefined {
    try {
      const v = JSON.parse(raw.value) as Json;
      rawError.hidden = true;
      raw.removeAttribute("aria-invalid");
      rawProblemAt = -1;
      drawGutter(0);
      // A refusal of the form no longer holds once the text is valid.
      if (status.dataset.about === "raw") status.hidden = true;
      return v;
    } catch (e) {
      const p = findJsonProblem(raw.value);
      rawProblemAt = p ? p.offset : -1;
      rawError.hidden = false;
      rawErrorGo.hidden = !p;
      rawErrorText.textContent = `Not valid JSON at ${jsonProblemText(raw.value, e)}`;
      raw.setAttribute("aria-invalid", "true");
      drawGutter(p ? p.line : 0);
      return undefined;
    }
  }
  function goToProblem(): void {
    if (rawProblemAt < 0) return;
    raw.focus();
    raw.setSelectionRange(rawProblemAt, Math.min(rawProblemAt + 1, raw.value.length));
  }
  rawErrorGo.addEventListener("click", goToProblem);
  raw.addEventListener("input", () => {
    markDirty();
    validateRaw();
  });

  function showMode(next: "form" | "raw"): void {
    mode = next;
    formArea.hidden = mode !== "form";
    rawArea.hidden = mode !== "raw";
    formTab.setAttribute("aria-pressed", String(mode === "form"));
    rawTab.setAttribute("aria-pressed", String(mode === "raw"));
  }

  function setMode(next: "form" | "raw"): void {
    if (next === mode) return;
    if (next === "form") {
      const v = validateRaw();
      if (v === undefined) {
        say("error", `The form cannot show this text: the JSON is not valid (${rawErrorText.textContent?.replace(/^Not valid JSON at /, "")}). Fix it in the raw editor first.`);
        status.dataset.about = "raw";
        goToProblem();
        return;
      }
      doc = v;
      status.hidden = true;
      renderForm();
    } else {
      raw.value = JSON.stringify(doc, null, 2);
      validateRaw();
    }
    showMode(next);
    persistDraft();
  }
  formTab.addEventListener("click", () => setMode("form"));
  rawTab.addEventListener("click", () => setMode("raw"));

  function valueControl(obj: Obj, key: string, label: string): HTMLElement {
    const v = obj[key];
    if (typeof v === "boolean") {
      const cb = h("input", { type: "checkbox", checked: v });
      cb.addEventListener("change", () => {
        obj[key] = cb.checked;
        markDirty();
      });
      return h("div", { class: "field check" }, h("label", {}, cb, " ", label));
    }
    if (typeof v === "number") {
      const hintId = `num-${++controlIds}`;
      const input = h("input", { type: "text", inputmode: "decimal", value: String(v), class: "mono", "data-key": key, "aria-describedby": hintId });
      const hint = h("small", { id: hintId, class: "hint error-text", hidden: true, "data-testid": "config-number-error" });
      input.addEventListener("input", () => {
        const n = Number(input.value);
        const ok = input.value.trim() !== "" && Number.isFinite(n);
        input.setAttribute("aria-invalid", String(!ok));
        hint.hidden = ok;
        hint.textContent = ok ? "" : numberProblem(input.value);
        if (ok) obj[key] = n;
        markDirty();
      });
      const f = field(label, input);
      f.appendChild(hint);
      return f;
    }
    if (typeof v === "string" || v === null) {
      const input = h("input", { type: "text", value: v ?? "", placeholder: v === null ? "null" : "", "data-key": key });
      input.addEventListener("input", () => {
        obj[key] = v === null && input.value === "" ? null : input.value;
        markDirty();
      });
      return field(label, input);
    }
    // Nested lists and objects are edited as JSON text in place; the box
    // grows with its text so nothing is hidden behind a one-line field.
    const short = JSON.stringify(v);
    const text = short.length <= 60 ? short : JSON.stringify(v, null, 2);
    const ta = h("textarea", { class: "mono nested-json", rows: Math.min(16, text.split("\n").length), spellcheck: "false", "data-key": key }, text);
    const errId = `json-${++controlIds}`;
    const err = h("small", { id: errId, class: "hint error-text", hidden: true });
    ta.setAttribute("aria-describedby", errId);
    ta.addEventListener("input", () => {
      fitHeight(ta);
      try {
        obj[key] = JSON.parse(ta.value) as Json;
        err.hidden = true;
        ta.removeAttribute("aria-invalid");
      } catch (e) {
        err.hidden = false;
        err.textContent = `Not valid JSON at ${jsonProblemText(ta.value, e)}`;
        ta.setAttribute("aria-invalid", "true");
      }
      markDirty();
    });
    const f = field(`${label} (JSON)`, ta);
    f.classList.add("wide");
    f.appendChild(err);
    return f;
  }

  function renderForm(): void {
    clear(formArea);
    if (!Array.isArray(doc)) {
      formArea.appendChild(
        h("p", { class: "note info" }, "The stored document is not a list of objects, so it can only be edited as raw JSON."),
      );
      return;
    }
    const list = doc;
    list.forEach((item, i) => {
      if (!isObj(item)) {
        formArea.appendChild(h("fieldset", { class: "entry" }, h("legend", {}, `Entry ${i + 1}`), h("p", { class: "muted" }, `${JSON.stringify(item)} (edit in raw JSON)`)));
        return;
      }
      const legend = typeof item.name === "string" && item.name !== "" ? item.name : `Entry ${i + 1}`;
      const grid = h("div", { class: "grid" });
      for (const key of Object.keys(item)) {
        const del = h("button", { type: "button", class: "btn icon danger-text", "aria-label": `Remove ${key} from ${legend}`, title: "Remove field" }, "✕");
        del.addEventListener("click", () => {
          const order = Object.keys(item);
          const value = item[key] as Json;
          delete item[key];
          pushUndo({
            text: `Removed “${key}” from ${legend}.`,
            restore() {
              // Put the field back in its place among the others.
              const rest = { ...item };
              for (const k of Object.keys(item)) delete item[k];
              for (const k of order) {
                if (k === key) item[k] = value;
                else if (k in rest) item[k] = rest[k] as Json;
              }
              for (const k of Object.keys(rest)) if (!(k in item)) item[k] = rest[k] as Json;
            },
          });
          markDirty();
          renderForm();
          undoBtn.focus();
        });
        grid.appendChild(h("div", { class: "kv" }, valueControl(item, key, key), del));
      }
      const newKey = h("input", { type: "text", placeholder: "new field name", autocomplete: "off", "aria-label": `New field name for ${legend}` });
      const newType = h(
        "select",
        { "aria-label": "Type of the new field" },
        h("option", { value: "string" }, "text"),
        h("option", { value: "number" }, "number"),
        h("option", { value: "boolean" }, "true/false"),
      );
      const addField = h("button", { type: "button", class: "btn small" }, "+ Field");
      addField.addEventListener("click", () => {
        const k = newKey.value.trim();
        if (k === "" || k in item) {
          newKey.focus();
          return;
        }
        item[k] = newType.value === "number" ? 0 : newType.value === "boolean" ? false : "";
        markDirty();
        renderForm();
      });
      const removeEntry = h("button", { type: "button", class: "btn small danger-text" }, "Remove entry");
      removeEntry.addEventListener("click", () => {
        const at = list.indexOf(item);
        if (at < 0) return;
        list.splice(at, 1);
        pushUndo({ text: `Removed the entry ${legend}.`, restore: () => list.splice(Math.min(at, list.length), 0, item) });
        markDirty();
        renderForm();
        undoBtn.focus();
      });
      formArea.appendChild(
        h(
          "fieldset",
          { class: "entry" },
          h("legend", {}, legend),
          Object.keys(item).length ? grid : h("p", { class: "muted" }, "No fields."),
          h("div", { class: "row wrap" }, newKey, newType, addField, h("span", { class: "spacer" }), removeEntry),
        ),
      );
    });
    const addEntry = h("button", { type: "button", class: "btn" }, "+ Add entry");
    addEntry.addEventListener("click", () => {
      list.push({});
      markDirty();
      renderForm();
    });
    if (list.length === 0) formArea.appendChild(h("p", { class: "muted" }, "The configuration is empty."));
    formArea.appendChild(addEntry);
    for (const ta of formArea.querySelectorAll<HTMLTextAreaElement>("textarea.nested-json")) fitHeight(ta);
  }

  /** Shows a document's text in the editor that suits it; keyOrder puts each entry's fields back in an earlier order. */
  function showDocument(text: string, preferred: "form" | "raw", keyOrder?: string[][]): boolean {
    try {
      doc = JSON.parse(text) as Json;
    } catch (e) {
      // A file written by hand may be broken; show it as it is so it can be fixed.
      showMode("raw");
      raw.value = text;
      validateRaw();
      say("error", `The stored configuration is not valid JSON (${jsonProblemText(text, e)}); fix it below.`);
      return false;
    }
    if (keyOrder) doc = inFieldOrder(doc, keyOrder);
    if (preferred === "raw") {
      raw.value = JSON.stringify(doc, null, 2);
      validateRaw();
    }
    showMode(preferred);
    renderForm();
    return true;
  }

  function restoreDraft(d: Draft, currentText: string): void {
    baseText = d.base;
    loadedAt = d.savedAt;
    if (d.mode === "raw") {
      showMode("raw");
      raw.value = d.text;
      validateRaw();
      try {
        doc = JSON.parse(d.text) as Json;
      } catch {
        // Stays in the raw editor until it parses.
      }
    } else if (!showDocument(d.text, "form")) {
      return;
    }
    dirty = true;
    persistDraft();
    const changed = storedForm(d.base) !== storedForm(currentText);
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

  async function load(opts: { keepStatus?: boolean; keyOrder?: string[][] } = {}): Promise<void> {
    if (!opts.keepStatus) say("info", "Loading…");
    let body: string;
    try {
      body = await getConfigText();
    } catch (e) {
      say("error", `Could not load the configuration: ${errorText(e)}`);
      return;
    }
    loaded = true;
    undos = [];
    showUndo();
    dirty = false;
    dirtyNote.textContent = "";
    draftNote.hidden = true;
    baseText = body;
    loadedAt = Date.now();
    if (!opts.keepStatus) status.hidden = true;
    const draft = readDraft();
    if (draft && draft.tab === tabId()) {
      restoreDraft(draft, body);
      return;
    }
    showDocument(body, mode, opts.keyOrder);
    if (draft) offerDraft(draft, body);
  }

  async function saveNow(): Promise<void> {
    let value: Json | undefined = doc;
    if (mode === "raw") {
      value = validateRaw();
      if (value === undefined) {
        say("error", `Not saved: the JSON text is not valid (${rawErrorText.textContent?.replace(/^Not valid JSON at /, "")}).`);
        status.dataset.about = "raw";
        goToProblem();
        return;
      }
    } else {
      const bad = [...formArea.querySelectorAll<HTMLElement>("[aria-invalid=true]")];
      if (bad.length > 0) {
        const names = bad.map((b) => {
          const legend = b.closest("fieldset")?.querySelector("legend")?.textContent ?? "";
          return `“${b.dataset.key ?? "?"}”${legend ? ` in ${legend}` : ""}`;
        });
        say("error", `Not saved: ${names.join(", ")} ${names.length === 1 ? "holds a value that is" : "hold values that are"} not valid.`);
        bad[0]!.focus();
        return;
      }
    }
    saveBtn.disabled = true;
    try {
      // What is stored now may differ from what the edits began with: another
      // tab or person may have saved meanwhile.
      const currentText = await getConfigText();
      const current = storedForm(currentText);
      const singleObject = isObj(value);
      const stored: Json = singleObject ? [value] : value;
      const mine = canonicalJson(stored);
      const base = storedForm(baseText);
      if (mine === current && base === current) {
        markClean();
        say("ok", "Nothing to save: the stored configuration already holds these values.");
        return;
      }
      let currentList: Json[] = [];
      try {
        const parsed = JSON.parse(currentText) as Json;
        if (Array.isArray(parsed)) currentList = parsed;
      } catch {
        // A broken stored file has no entries to lose.
      }
      const mineList = Array.isArray(stored) ? stored : [];
      // An entry counts as kept when the new list still holds one of its name, or one at its place.
      const names = new Set(mineList.map((x) => (isObj(x) && typeof x.name === "string" ? x.name : undefined)).filter(Boolean));
      const removed =
        mineList.length < currentList.length
          ? currentList
              .map((x, i) => ({ x, i }))
              .filter(({ x, i }) => (isObj(x) && typeof x.name === "string" ? !names.has(x.name) : i >= mineList.length))
              .map(({ x, i }) => entryName(x, i))
          : [];
      const answer = await reviewDialog({
        base,
        current,
        currentText,
        mine,
        loadedAt,
        removed,
        currentCount: currentList.length,
        singleObject: singleObject && currentList.length > 1,
      });
      if (answer === "cancel") {
        say("info", "Not saved yet: your edits are still here.");
        return;
      }
      if (answer === "load-stored") {
        markClean();
        await load();
        say("info", "Your edits were discarded; this is the stored configuration.");
        return;
      }
      await saveConfig(value);
      markClean();
      say("ok", `Saved at ${new Date().toLocaleTimeString()}.`);
      // The form keeps the order its fields were in; the raw editor shows the text as stored.
      await load({ keepStatus: true, keyOrder: mode === "form" ? fieldOrder(stored) : undefined });
      void history.refresh();
    } catch (e) {
      say("error", `Not saved: ${errorText(e)}. Your edits are kept in this browser; try Save again.`);
    } finally {
      saveBtn.disabled = false;
    }
  }
  saveBtn.addEventListener("click", () => void saveNow());
  // A load that failed while the server was away is retried when it is back.
  onServerBack(() => {
    if (!loaded) void load();
  });
  reloadBtn.addEventListener("click", () => {
    if (!dirty) {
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
    dirty: () => dirty,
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
      rawArea,
      // Kept in view at the bottom of the screen while a long form scrolls.
      h("div", { class: "save-bar", "data-testid": "config-save-bar" }, undoBar, h("span", { class: "spacer" }), dirtyNote, reloadBtn, saveBtn),
    ),
    history.el,
  );
  return {
    el,
    show() {
      if (!loaded || !dirty) void load();
      void history.refresh();
    },
    /** "version/<sha256>": the version a job ran with, against now. */
    reveal(rest: string) {
      const m = /^version\/([0-9a-f]{64})$/.exec(rest);
      if (m) history.reveal(m[1]!);
    },
  };
}

function fitHeight(ta: HTMLTextAreaElement): void {
  if (CSS.supports("field-sizing", "content")) return;
  ta.style.height = "auto";
  ta.style.height = `${Math.min(ta.scrollHeight + 2, 400)}px`;
}
