// The Configuration view's form: one fieldset per entry, a control per field
// by the value's type, and nested values as JSON text in place. Edits change
// the document directly.
import { clear, field, h } from "../dom";
import { jsonProblemText } from "../json-problem";
import { isObj, numberProblem, removeEntry, removeField, type Json, type Obj, type Undo } from "./config-state";

export interface FormHooks {
  /** A value changed in place. */
  changed(): void;
  /** The document's shape changed and the form is drawn again; `undo` takes back a deletion. */
  edited(undo?: Undo): void;
}

let controlIds = 0;

function valueControl(obj: Obj, key: string, label: string, hooks: FormHooks): HTMLElement {
  const v = obj[key];
  if (typeof v === "boolean") {
    const cb = h("input", { type: "checkbox", checked: v });
    cb.addEventListener("change", () => {
      obj[key] = cb.checked;
      hooks.changed();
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
      hooks.changed();
    });
    const f = field(label, input);
    f.appendChild(hint);
    return f;
  }
  if (typeof v === "string" || v === null) {
    const input = h("input", { type: "text", value: v ?? "", placeholder: v === null ? "null" : "", "data-key": key });
    input.addEventListener("input", () => {
      obj[key] = v === null && input.value === "" ? null : input.value;
      hooks.changed();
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
    hooks.changed();
  });
  const f = field(`${label} (JSON)`, ta);
  f.classList.add("wide");
  f.appendChild(err);
  return f;
}

function entrySet(list: Json[], item: Obj, i: number, hooks: FormHooks): HTMLElement {
  const legend = typeof item.name === "string" && item.name !== "" ? item.name : `Entry ${i + 1}`;
  const grid = h("div", { class: "grid" });
  for (const key of Object.keys(item)) {
    const del = h("button", { type: "button", class: "btn icon danger-text", "aria-label": `Remove ${key} from ${legend}`, title: "Remove field" }, "✕");
    del.addEventListener("click", () => hooks.edited(removeField(item, key, legend)));
    grid.appendChild(h("div", { class: "kv" }, valueControl(item, key, key, hooks), del));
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
    hooks.edited();
  });
  const removeBtn = h("button", { type: "button", class: "btn small danger-text" }, "Remove entry");
  removeBtn.addEventListener("click", () => {
    const undo = removeEntry(list, item, legend);
    if (undo) hooks.edited(undo);
  });
  return h(
    "fieldset",
    { class: "entry" },
    h("legend", {}, legend),
    Object.keys(item).length ? grid : h("p", { class: "muted" }, "No fields."),
    h("div", { class: "row wrap" }, newKey, newType, addField, h("span", { class: "spacer" }), removeBtn),
  );
}

/** Draws the document into `area`. */
export function renderForm(area: HTMLElement, doc: Json, hooks: FormHooks): void {
  clear(area);
  if (!Array.isArray(doc)) {
    area.appendChild(h("p", { class: "note info" }, "The stored document is not a list of objects, so it can only be edited as raw JSON."));
    return;
  }
  const list = doc;
  list.forEach((item, i) => {
    if (!isObj(item)) {
      area.appendChild(h("fieldset", { class: "entry" }, h("legend", {}, `Entry ${i + 1}`), h("p", { class: "muted" }, `${JSON.stringify(item)} (edit in raw JSON)`)));
      return;
    }
    area.appendChild(entrySet(list, item, i, hooks));
  });
  const addEntry = h("button", { type: "button", class: "btn" }, "+ Add entry");
  addEntry.addEventListener("click", () => {
    list.push({});
    hooks.edited();
  });
  if (list.length === 0) area.appendChild(h("p", { class: "muted" }, "The configuration is empty."));
  area.appendChild(addEntry);
  for (const ta of area.querySelectorAll<HTMLTextAreaElement>("textarea.nested-json")) fitHeight(ta);
}

/** The fields whose text is not a valid value, named as “key” in the entry's legend. */
export function invalidFields(area: HTMLElement): { names: string[]; first: HTMLElement | undefined } {
  const bad = [...area.querySelectorAll<HTMLElement>("[aria-invalid=true]")];
  const names = bad.map((b) => {
    const legend = b.closest("fieldset")?.querySelector("legend")?.textContent ?? "";
    return `“${b.dataset.key ?? "?"}”${legend ? ` in ${legend}` : ""}`;
  });
  return { names, first: bad[0] };
}

function fitHeight(ta: HTMLTextAreaElement): void {
  if (CSS.supports("field-sizing", "content")) return;
  ta.style.height = "auto";
  ta.style.height = `${Math.min(ta.scrollHeight + 2, 400)}px`;
}
