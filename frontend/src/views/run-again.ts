// Running a job again: what to run, taken from the job's record or from its
// entry in the activity, and the question of how.
import type { JobRecord } from "../api";
import { h } from "../dom";
import { hostOf, jobOf, type AuditEntry } from "./activity-model";

export type Again = { job: number | null; kind: "run"; argv: string[] } | { job: number | null; kind: "deploy"; host: string };

export function againOf(r: JobRecord): Again | null {
  if (r.kind === "deploy") {
    const host = r.argv.find((a) => a.startsWith("RP_HOST_NAME="))?.slice("RP_HOST_NAME=".length) ?? "";
    return host === "" ? null : { job: r.id, kind: "deploy", host };
  }
  return r.argv.length > 0 ? { job: r.id, kind: "run", argv: [...r.argv] } : null;
}

/** A run or deploy as the activity recorded it, also one the server no longer lists. */
export function againOfEntry(e: AuditEntry): Again | null {
  if (e.action === "run") {
    const argv = e.details.argv;
    if (!Array.isArray(argv) || argv.length === 0 || !argv.every((a) => typeof a === "string")) return null;
    return { job: jobOf(e), kind: "run", argv: [...(argv as string[])] };
  }
  if (e.action === "deploy") {
    const host = hostOf(e);
    return host === "" ? null : { job: jobOf(e), kind: "deploy", host };
  }
  return null;
}

/** The command line as the operator reads it. */
export function againText(a: Again): string {
  return a.kind === "run" ? a.argv.join(" ") : `make deploy RP_HOST_NAME=${a.host}`;
}

/**
 * Asks how to run it again: fill the Run form with its arguments (a run
 * only), start it now, or nothing.
 */
export function askAgain(a: Again): Promise<"fill" | "start" | null> {
  return new Promise((resolve) => {
    const what = a.job !== null ? `job #${a.job}` : a.kind;
    const title = a.kind === "run" ? `Run ${what} again?` : `Deploy again (${what})?`;
    const cancel = h("button", { type: "button", class: "btn" }, "Cancel");
    const fill = a.kind === "run" ? h("button", { type: "button", class: "btn", "data-testid": "again-fill" }, "Fill the Run form") : null;
    const start = h("button", { type: "submit", class: "btn primary", "data-testid": "again-start" }, a.kind === "run" ? "Run now" : "Deploy now");
    const form = h(
      "form",
      { method: "dialog" },
      h("h2", {}, title),
      h("p", {}, a.kind === "run" ? "With the same arguments:" : "To the same board:"),
      h("code", { class: "cmd-preview again-cmd" }, againText(a)),
      fill ? h("p", { class: "small" }, "Fill the Run form to change the arguments before it starts.") : null,
      h("div", { class: "dialog-actions" }, cancel, fill, start),
    );
    const dlg = h("dialog", { class: "modal", "aria-label": title, "data-testid": "again-dialog" }, form);
    let answer: "fill" | "start" | null = null;
    form.addEventListener("submit", (e) => {
      e.preventDefault();
      answer = "start";
      dlg.close();
    });
    fill?.addEventListener("click", () => {
      answer = "fill";
      dlg.close();
    });
    cancel.addEventListener("click", () => dlg.close());
    dlg.addEventListener("close", () => {
      dlg.remove();
      resolve(answer);
    });
    document.body.appendChild(dlg);
    dlg.showModal();
    (fill ?? start).focus();
  });
}
