// A job's whole log in a dialog, drawn as its console draws output: colours
// kept, escape codes never shown as text, only the rows in view in the page.
import { getJobLog, type JobRecord } from "./api";
import { downloadText } from "./clipboard";
import { paced } from "./console-render";
import { ConsoleStore } from "./console-store";
import { ConsoleView } from "./console-view";
import { errorText, h } from "./dom";
import { outcomeOf } from "./outcome";
import { StreamDecoder } from "./text-decode";

/** Lines handed to the store before the view is asked to draw again. */
const DRAW_EVERY = 2_000;

export function openLogView(r: Pick<JobRecord, "id" | "argv" | "log" | "state">): HTMLDialogElement {
  const store = new ConsoleStore();
  const status = h("span", { class: "muted small", role: "status", "data-testid": "log-status" }, "Loading…");
  const output = h("div", { class: "console-output log-output", tabindex: "0", role: "log", "aria-label": `Log of job ${r.id}`, "data-testid": "log-output" });
  const view = new ConsoleView(store, output, () => undefined);
  const abort = new AbortController();
  const close = h("button", { type: "button", class: "btn small", autofocus: true }, "Close");
  // What has been read so far; the status says whether that is all.
  const download = h("button", { type: "button", class: "btn small" }, "Download");
  const title = `Log of job ${r.id}`;
  const dlg = h(
    "dialog",
    { class: "modal wide log-dialog", "aria-label": title, "data-testid": "log-dialog" },
    h(
      "div",
      { class: "panel-head" },
      h("h2", {}, title),
      h("code", { class: "job-cmd small" }, r.argv.join(" ")),
      h("span", { class: "spacer" }),
      status,
      download,
      // The file as the server keeps it, escape codes and all.
      h("a", { class: "btn small", href: r.log, target: "_blank", rel: "noopener", "data-testid": "log-raw" }, "Raw"),
      close,
    ),
    h("div", { class: "console-frame" }, output),
  );
  close.addEventListener("click", () => dlg.close());
  download.addEventListener("click", () => downloadText(store.plainText(), `job-${r.id}.log`));
  dlg.addEventListener("close", () => {
    abort.abort();
    view.dispose();
    dlg.remove();
  });
  document.body.appendChild(dlg);
  dlg.showModal();

  void (async () => {
    let last: string | undefined;
    let count = 0;
    try {
      const body = await getJobLog(r.log, abort.signal);
      const reader = paced(body).getReader();
      const decoder = new StreamDecoder();
      let rest = "";
      const add = (line: string) => {
        // The log's first line echoes the command, as the stream's first event does.
        store.push(line, count === 0 && line.startsWith("> ") ? "echo" : "");
        last = line;
        if (++count % DRAW_EVERY === 0) view.schedule();
      };
      for (;;) {
        const { value, done } = await reader.read();
        const text = done ? decoder.decode() : decoder.decode(value, { stream: true });
        const parts = (rest + text).split("\n");
        rest = parts.pop() ?? "";
        for (const line of parts) add(line);
        if (done) break;
      }
      if (rest !== "") add(rest);
      const outcome = outcomeOf(count > 1 ? last : undefined);
      if (outcome.kind !== "lost") store.markLast(`final ${outcome.kind === "success" ? "ok" : "err"}`);
      view.schedule();
      const n = store.outputLines;
      // A running job's log is read as it was when the dialog opened.
      status.textContent = `${n} ${n === 1 ? "line" : "lines"}${r.state === "running" ? " so far (still running)" : ""}`;
    } catch (e) {
      if (abort.signal.aborted) return;
      view.schedule();
      status.textContent = `Could not read the log: ${errorText(e)}`;
      status.className = "small error-text";
    }
  })();
  return dlg;
}
