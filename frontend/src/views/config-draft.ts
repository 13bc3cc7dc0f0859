// Unsaved configuration edits kept in the browser's storage, so that a
// reload, a crash of the tab or a detour through the login page (after a
// server restart) does not lose them. One draft at a time; it remembers the
// tab that wrote it, so a reload restores it at once while another tab only
// offers it.

const KEY = "vantrel.config.draft";
const TAB_KEY = "vantrel.tab";

export interface Draft {
  /** The stored document the edits started from, as the server sent it. */
  base: string;
  mode: "form" | "raw";
  /** The edited text: JSON of the form's document, or the raw editor's text. */
  text: string;
  savedAt: number;
  tab: string;
}

/** An id for this browser tab that survives reloads and the login page, but not a new tab. */
export function tabId(): string {
  try {
    let id = sessionStorage.getItem(TAB_KEY);
    if (!id) {
      id = Math.random().toString(36).slice(2) + Date.now().toString(36);
      sessionStorage.setItem(TAB_KEY, id);
    }
    return id;
  } catch {
    return "no-session-storage";
  }
}

export function readDraft(): Draft | null {
  try {
    const raw = localStorage.getItem(KEY);
    if (raw === null) return null;
    const d = JSON.parse(raw) as Partial<Draft>;
    if (typeof d.base !== "string" || typeof d.text !== "string" || (d.mode !== "form" && d.mode !== "raw")) return null;
    return { base: d.base, mode: d.mode, text: d.text, savedAt: Number(d.savedAt) || 0, tab: String(d.tab ?? "") };
  } catch {
    return null;
  }
}

/** Stores the draft; false when the browser refuses (private window, storage full). */
export function writeDraft(d: Omit<Draft, "tab" | "savedAt">): boolean {
  try {
    localStorage.setItem(KEY, JSON.stringify({ ...d, savedAt: Date.now(), tab: tabId() }));
    return true;
  } catch {
    return false;
  }
}

export function clearDraft(): void {
  try {
    localStorage.removeItem(KEY);
  } catch {
    // Nothing was stored then either.
  }
}
