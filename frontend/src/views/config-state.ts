// What the Configuration view decides, apart from how it draws: the stored
// form of a document, the order of fields across a save, what a save would
// change and whether someone else saved meanwhile, the undo of deletions,
// and what to do with a draft kept in the browser. No DOM here.
import { canonicalJson } from "../jsondiff";
import type { Draft } from "./config-draft";
import type { Review } from "./config-review";

export type Json = null | boolean | number | string | Json[] | { [k: string]: Json };
export type Obj = { [k: string]: Json };

export const isObj = (v: unknown): v is Obj => typeof v === "object" && v !== null && !Array.isArray(v);

/** The editor's state: the document, which editor shows it, and where the edits began. */
export interface EditorState {
  doc: Json;
  mode: "form" | "raw";
  /** Edits not saved yet. */
  dirty: boolean;
  /** A load has succeeded once. */
  loaded: boolean;
  /** The document as the server sent it when the edits began, and when that was. */
  baseText: string;
  loadedAt: number;
  undos: Undo[];
}

/** The stored form of a text from the server; text that is not JSON is compared as it is. */
export function storedForm(text: string): string {
  try {
    return canonicalJson(JSON.parse(text));
  } catch {
    return text;
  }
}

export function entryName(item: Json | undefined, i: number): string {
  return isObj(item) && typeof item.name === "string" && item.name !== "" ? `“${item.name}”` : `entry ${i + 1}`;
}

/** The order of each entry's fields, to show them again in that order after the server sorted them. */
export function fieldOrder(v: Json): string[][] {
  return Array.isArray(v) ? v.map((item) => (isObj(item) ? Object.keys(item) : [])) : [];
}

export function inFieldOrder(v: Json, order: string[][]): Json {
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
export function numberProblem(text: string): string {
  const t = text.trim();
  if (t === "") return "Enter a number.";
  if (/^[+-]?\d*,\d+$/.test(t)) return `“${t}” is not a number: write the decimal point as “.” (${t.replace(",", ".")}).`;
  return `“${t}” is not a number.`;
}

/** The refusal of a save while some fields of the form hold values that are not valid. */
export function invalidFieldsText(names: readonly string[]): string {
  return `Not saved: ${names.join(", ")} ${names.length === 1 ? "holds a value that is" : "hold values that are"} not valid.`;
}

// ------------------------------------------------------------ undo
/** A deletion that the operator can take back. */
export interface Undo {
  text: string;
  restore(): void;
}

const UNDO_KEPT = 20;

/** The stack with `u` on top; only the latest deletions are kept. */
export function withUndo(undos: Undo[], u: Undo): Undo[] {
  const out = [...undos, u];
  return out.length > UNDO_KEPT ? out.slice(-UNDO_KEPT) : out;
}

/** Removes `key` from the entry; the undo puts it back in its place among the fields there are then. */
export function removeField(item: Obj, key: string, legend: string): Undo {
  const order = Object.keys(item);
  const value = item[key] as Json;
  delete item[key];
  return {
    text: `Removed “${key}” from ${legend}.`,
    restore() {
      const rest = { ...item };
      for (const k of Object.keys(item)) delete item[k];
      for (const k of order) {
        if (k === key) item[k] = value;
        else if (k in rest) item[k] = rest[k] as Json;
      }
      for (const k of Object.keys(rest)) if (!(k in item)) item[k] = rest[k] as Json;
    },
  };
}

/** Removes the entry from the list; the undo puts it back where it was, or last if the list got shorter. Null when it is not on the list. */
export function removeEntry(list: Json[], item: Obj, legend: string): Undo | null {
  const at = list.indexOf(item);
  if (at < 0) return null;
  list.splice(at, 1);
  return { text: `Removed the entry ${legend}.`, restore: () => list.splice(Math.min(at, list.length), 0, item) };
}

// ------------------------------------------------------------ drafts
/**
 * A draft this tab wrote comes back at once (a reload, the login page); one
 * from another tab is only offered.
 */
export function draftOnLoad(draft: Draft | null, tab: string): "restore" | "offer" | "none" {
  if (!draft) return "none";
  return draft.tab === tab ? "restore" : "offer";
}

/** Whether the stored document changed after the draft's edits began. */
export const changedSinceDraft = (draft: Draft, currentText: string): boolean => storedForm(draft.base) !== storedForm(currentText);

// ------------------------------------------------------------ save
export type SavePlan =
  | { kind: "nothing" }
  /** `stored` is what the server will hold: a single object becomes a list of one. */
  | { kind: "review"; stored: Json; review: Omit<Review, "loadedAt"> };

/**
 * What a save of `value` would do, against the text the edits began from
 * (`baseText`) and the one stored now (`currentText`): nothing, when both
 * already hold it; otherwise the question to ask, with the change someone
 * else made meanwhile and the entries the save would take away.
 */
export function planSave(value: Json, baseText: string, currentText: string): SavePlan {
  const current = storedForm(currentText);
  const singleObject = isObj(value);
  const stored: Json = singleObject ? [value] : value;
  const mine = canonicalJson(stored);
  const base = storedForm(baseText);
  if (mine === current && base === current) return { kind: "nothing" };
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
  return {
    kind: "review",
    stored,
    review: { base, current, currentText, mine, removed, currentCount: currentList.length, singleObject: singleObject && currentList.length > 1 },
  };
}
