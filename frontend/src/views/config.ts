import { getConfigText, saveConfig } from "../api";
import { clear, confirmDialog, errorText, field, h } from "../dom";

type Json = null | boolean | number | string | Json[] | { [k: string]: Json };
type Obj = { [k: string]: Json };

const isObj = (v: unknown): v is Obj => typeof v === "object" && v !== null && !Array.isArray(v);

export function configView(): { el: HTMLElement; show(): void } {
  let doc: Json = [];
  let mode: "form" | "raw" = "form";
  let dirty = false;
  let loaded = false;

  const formArea = h("div", { class: "config-form", "data-testid": "config-form" });
  const raw = h("textarea", { class: "raw-json", spellcheck: "false", rows: 18, "aria-label": "Configuration as JSON", "data-testid": "config-raw" });
  const rawError = h("p", { class: "note error", role: "alert", hidden: true, "data-testid": "config-raw-error" });
  const rawArea = h("div", { class: "config-raw", hidden: true }, raw, rawError);
  const status = h("p", { class: "note", role: "status", hidden: true, "data-testid": "config-status" });
  const saveBtn = h("button", { type: "button", class: "btn primary", "data-testid": "config-save" }, "Save");
  const reloadBtn = h("button", { type: "button", class: "btn" }, "Reload");
  const formTab = h("button", { type: "button", class: "seg", "aria-pressed": "true" }, "Form");
  const rawTab = h("button", { type: "button", class: "seg", "aria-pressed": "false", "data-testid": "config-raw-tab" }, "Raw JSON");
  const dirtyNote = h("span", { class: "muted small", "data-testid": "config-dirty" });

  function say(kind: "ok" | "error" | "info", msg: string): void {
    status.hidden = false;
    status.className = `note ${kind}`;
    status.textContent = msg;
  }

  function markDirty(): void {
    dirty = true;
    dirtyNote.textContent = "Unsaved changes";
  }

  function validateRaw(): Json | undefined {
    try {
      const v = JSON.parse(raw.value) as Json;
      rawError.hidden = true;
      raw.removeAttribute("aria-invalid");
      return v;
    } catch (e) {
      rawError.hidden = false;
      rawError.textContent = `Not valid JSON: ${errorText(e)}`;
      raw.setAttribute("aria-invalid", "true");
      return undefined;
    }
  }
  raw.addEventListener("input", () => {
    markDirty();
    validateRaw();
  });

  function setMode(next: "form" | "raw"): void {
    if (next === mode) return;
    if (next === "form") {
      const v = validateRaw();
      if (v === undefined) return;
      doc = v;
      renderForm();
    } else {
      raw.value = JSON.stringify(doc, null, 2);
      rawError.hidden = true;
    }
    mode = next;
    formArea.hidden = mode !== "form";
    rawArea.hidden = mode !== "raw";
    formTab.setAttribute("aria-pressed", String(mode === "form"));
    rawTab.setAttribute("aria-pressed", String(mode === "raw"));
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
      const input = h("input", { type: "text", inputmode: "decimal", value: String(v), class: "mono", "data-key": key });
      input.addEventListener("input", () => {
        const n = Number(input.value);
        const ok = input.value.trim() !== "" && Number.isFinite(n);
        input.setAttribute("aria-invalid", String(!ok));
        if (ok) obj[key] = n;
        markDirty();
      });
      return field(label, input);
    }
    if (typeof v === "string" || v === null) {
      const input = h("input", { type: "text", value: v ?? "", placeholder: v === null ? "null" : "", "data-key": key });
      input.addEventListener("input", () => {
        obj[key] = v === null && input.value === "" ? null : input.value;
        markDirty();
      });
      return field(label, input);
    }
    // Nested lists and objects are edited as JSON text in place.
    const json = JSON.stringify(v);
    const ta = h("textarea", { class: "mono", rows: json.length < 36 ? 1 : 3, spellcheck: "false", "data-key": key }, json);
    const err = h("small", { class: "hint error-text", hidden: true });
    ta.addEventListener("input", () => {
      try {
        obj[key] = JSON.parse(ta.value) as Json;
        err.hidden = true;
        ta.removeAttribute("aria-invalid");
      } catch (e) {
        err.hidden = false;
        err.textContent = errorText(e);
        ta.setAttribute("aria-invalid", "true");
      }
      markDirty();
    });
    const f = field(`${label} (JSON)`, ta);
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
          delete item[key];
          markDirty();
          renderForm();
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
        void confirmDialog({ title: `Remove ${legend}?`, body: "The entry goes away when you save.", confirmLabel: "Remove", danger: true }).then((ok) => {
          if (!ok) return;
          list.splice(i, 1);
          markDirty();
          renderForm();
        });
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
  }

  async function load(): Promise<void> {
    say("info", "Loading…");
    try {
      const body = await getConfigText();
      dirty = false;
      dirtyNote.textContent = "";
      try {
        doc = JSON.parse(body) as Json;
        status.hidden = true;
        if (mode === "raw") raw.value = JSON.stringify(doc, null, 2);
        renderForm();
      } catch (e) {
        // A file written by hand may be broken; show it as it is so it can be fixed.
        mode = "form";
        setMode("raw");
        raw.value = body;
        validateRaw();
        say("error", `The stored configuration is not valid JSON (${errorText(e)}); fix it below.`);
      }
      loaded = true;
    } catch (e) {
      say("error", `Could not load the configuration: ${errorText(e)}`);
    }
  }

  async function saveNow(): Promise<void> {
    let value: Json | undefined = doc;
    if (mode === "raw") {
      value = validateRaw();
      if (value === undefined) {
        say("error", "Not saved: the JSON text is not valid.");
        return;
      }
      doc = value;
    } else if (formArea.querySelector("[aria-invalid=true]")) {
      say("error", "Not saved: some fields hold values that are not valid.");
      return;
    }
    saveBtn.disabled = true;
    try {
      await saveConfig(value);
      say("ok", `Saved at ${new Date().toLocaleTimeString()}.`);
      const keepStatus = status.textContent;
      await load();
      say("ok", keepStatus ?? "Saved.");
    } catch (e) {
      say("error", `The server refused the configuration: ${errorText(e)}`);
    } finally {
      saveBtn.disabled = false;
    }
  }
  saveBtn.addEventListener("click", () => void saveNow());
  reloadBtn.addEventListener("click", () => {
    if (!dirty) {
      void load();
      return;
    }
    void confirmDialog({ title: "Discard your changes?", body: "Reloading replaces the edits that are not saved.", confirmLabel: "Discard and reload", danger: true }).then((ok) => {
      if (ok) void load();
    });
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
        h("span", { class: "spacer" }),
        dirtyNote,
        reloadBtn,
        saveBtn,
      ),
      h("p", { class: "muted small" }, "vantrel_tui_config.json: a list of objects. Keys are stored in sorted order and numbers in their shortest form."),
      status,
      formArea,
      rawArea,
    ),
  );
  return {
    el,
    show() {
      if (!loaded || !dirty) void load();
    },
  };
}
