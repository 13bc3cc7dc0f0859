// The question asked before a configuration save: what the save changes in
// the stored file, what someone else changed meanwhile, and which entries
// would go away.
import { h } from "../dom";
import { diffView, lineDiff } from "../jsondiff";

export type ReviewAnswer = "save" | "cancel" | "load-stored";

export interface Review {
  /** Stored form of the document when the edits began. */
  base: string;
  /** Stored form of the document now on the server. */
  current: string;
  /** The file now on the server, byte for byte: the save rewrites all of it. */
  currentText: string;
  /** Stored form of what Save would write. */
  mine: string;
  /** When the edits began, for the conflict note. */
  loadedAt: number;
  /** Entries present now that the save leaves out, by name or number. */
  removed: string[];
  /** Entries in the stored document now. */
  currentCount: number;
  /** The raw text was a single object, which the server stores as a list of one. */
  singleObject: boolean;
}

export function reviewDialog(r: Review): Promise<ReviewAnswer> {
  return new Promise((resolve) => {
    const conflict = r.base !== r.current;
    const parts: HTMLElement[] = [];
    if (conflict) {
      parts.push(
        h(
          "div",
          { class: "note warn", "data-testid": "config-conflict" },
          h("strong", {}, "The stored configuration changed after you began editing"),
          ` (at ${new Date(r.loadedAt).toLocaleTimeString()}), in another tab or by someone else. Their change:`,
        ),
        diffView(lineDiff(r.base, r.current)),
        h("p", { class: "small muted" }, "Saving replaces their change with your version below. Load stored discards your edits instead."),
      );
    }
    if (r.singleObject) {
      parts.push(
        h(
          "p",
          { class: "note warn", "data-testid": "config-single-object" },
          `The JSON text is a single object. It is stored as a list of one entry and replaces the whole list of ${r.currentCount} ${r.currentCount === 1 ? "entry" : "entries"}.`,
        ),
      );
    }
    if (r.removed.length > 0) {
      parts.push(
        h(
          "p",
          { class: "note warn", "data-testid": "config-removed" },
          `This save removes ${r.removed.length} of ${r.currentCount} ${r.currentCount === 1 ? "entry" : "entries"}: ${r.removed.join(", ")}.`,
        ),
      );
    }
    // The difference to the file as it lies, not to its sorted form: the
    // server writes the whole file again, keys sorted and in its layout.
    const written = lineDiff(r.currentText, r.mine);
    parts.push(h("h3", {}, conflict ? "Your version against the stored file" : "What the save writes to the file"), diffView(written));
    if (r.currentText !== r.current) {
      const changed = written.filter((o) => o.kind === "add").length;
      parts.push(
        h(
          "p",
          { class: "note info", "data-testid": "config-relayout" },
          `The stored file is not in the server's layout (keys sorted, two-space indentation), so the save rewrites ${changed} ${changed === 1 ? "line" : "lines"}, more than you edited.`,
        ),
      );
    }
    const lines = r.mine.split("\n").length;
    parts.push(
      h(
        "details",
        { class: "review-written", "data-testid": "config-written" },
        h("summary", {}, `The whole file as it will be written (${lines} ${lines === 1 ? "line" : "lines"})`),
        h("pre", { class: "diff", "data-testid": "config-written-text" }, r.mine),
      ),
    );

    const danger = conflict || r.removed.length > 0 || r.singleObject;
    const label = conflict
      ? "Overwrite with mine"
      : r.removed.length > 0
        ? `Save and remove ${r.removed.length} ${r.removed.length === 1 ? "entry" : "entries"}`
        : "Save";
    const ok = h("button", { type: "submit", class: danger ? "btn danger" : "btn primary", "data-testid": "review-save" }, label);
    const cancel = h("button", { type: "button", class: "btn", "data-testid": "review-cancel" }, "Keep editing");
    const loadStored = conflict ? h("button", { type: "button", class: "btn", "data-testid": "review-load" }, "Load stored") : null;
    const form = h(
      "form",
      { method: "dialog" },
      h("h2", {}, conflict ? "Conflict: review before saving" : "Review before saving"),
      h("div", { class: "review-body" }, ...parts),
      h("div", { class: "dialog-actions" }, loadStored, cancel, ok),
    );
    const dlg = h("dialog", { class: "modal wide", "aria-label": "Review before saving", "data-testid": "config-review" }, form);
    let answer: ReviewAnswer = "cancel";
    form.addEventListener("submit", (e) => {
      e.preventDefault();
      answer = "save";
      dlg.close();
    });
    cancel.addEventListener("click", () => dlg.close());
    loadStored?.addEventListener("click", () => {
      answer = "load-stored";
      dlg.close();
    });
    dlg.addEventListener("close", () => {
      dlg.remove();
      resolve(answer);
    });
    document.body.appendChild(dlg);
    dlg.showModal();
    cancel.focus();
  });
}
