// Adding, editing and removing a board of the list. The list is changed as
// the server holds it at the moment of saving, and only if the entry is
// still the one the operator saw.
import { confirmDialog, field, h } from "../dom";
import { hostProblem, userProblem } from "../fleet";
import { str } from "../values";
import { changeList, type BoardsContext } from "./boards-actions";
import { duplicateOf, titleOf, withBoard, withoutBoard } from "./boards-state";

export async function removeBoard(ctx: BoardsContext, index: number): Promise<void> {
  const d = ctx.devices()[index];
  if (!d) return;
  const ok = await confirmDialog({
    title: `Remove ${titleOf(d)}?`,
    body: "The board is taken off the list; nothing on the board changes.",
    confirmLabel: "Remove",
    danger: true,
  });
  if (!ok) return;
  const err = await changeList(ctx, (list) => withoutBoard(list, index, d));
  if (err) ctx.setMessage(d, "edit", "error", err);
}

/** The add (`index` null) or edit dialog; resolves when it closes. */
export function editBoard(ctx: BoardsContext, index: number | null): Promise<void> {
  const orig = index === null ? undefined : ctx.devices()[index];
  return new Promise((resolve) => {
    const name = h("input", { type: "text", value: str(orig?.name), autocomplete: "off", "data-testid": "board-name" });
    const host = h("input", { type: "text", value: str(orig?.host), required: true, autocomplete: "off", spellcheck: "false", placeholder: "rp-f0a1b2.local", "data-testid": "board-host" });
    const user = h("input", { type: "text", value: orig ? str(orig.user) : "root", required: true, autocomplete: "off", spellcheck: "false", "data-testid": "board-user" });
    const err = h("p", { class: "note error", role: "alert", hidden: true, "data-testid": "board-error" });
    const save = h("button", { type: "submit", class: "btn primary", "data-testid": "board-save" }, index === null ? "Add board" : "Save");
    const cancel = h("button", { type: "button", class: "btn" }, "Cancel");
    const form = h(
      "form",
      { method: "dialog", novalidate: true },
      h("h2", {}, index === null ? "Add a board" : "Edit board"),
      field("Name (optional)", name),
      field("Host", host, "Host name or address the server reaches over SSH"),
      field("SSH user", user),
      err,
      h("div", { class: "dialog-actions" }, cancel, save),
    );
    const dlg = h("dialog", { class: "modal", "aria-label": index === null ? "Add a board" : "Edit board" }, form);
    const fail = (problem: string, input?: HTMLInputElement) => {
      err.hidden = false;
      err.textContent = problem;
      if (input) {
        input.setAttribute("aria-invalid", "true");
        input.focus();
      }
    };
    for (const input of [host, user]) input.addEventListener("input", () => input.removeAttribute("aria-invalid"));
    cancel.addEventListener("click", () => dlg.close());
    dlg.addEventListener("close", () => {
      dlg.remove();
      resolve();
    });
    form.addEventListener("submit", (e) => {
      e.preventDefault();
      const entry = { host: host.value.trim(), user: user.value.trim(), name: name.value.trim() };
      const hp = hostProblem(entry.host);
      if (hp) return fail(hp, host);
      const up = userProblem(entry.user);
      if (up) return fail(up, user);
      const dup = duplicateOf(ctx.devices(), entry.host, index);
      if (dup) return fail(`${entry.host} is already on the list${str(dup.name) ? ` as ${str(dup.name)}` : ""} (user ${str(dup.user) || "not set"}).`, host);
      save.disabled = true;
      void changeList(ctx, (list) => withBoard(list, index, orig, entry)).then((problem) => {
        save.disabled = false;
        if (problem) fail(problem);
        else dlg.close();
      });
    });
    document.body.appendChild(dlg);
    dlg.showModal();
    (index === null ? host : name).focus();
  });
}
