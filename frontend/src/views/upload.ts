import { uploadWaveform } from "../api";
import { errorText, formatBytes, h } from "../dom";

export function uploadView(): { el: HTMLElement } {
  const input = h("input", { type: "file", multiple: true, id: "upload-input", class: "sr-only", "data-testid": "upload-input" });
  const zone = h(
    "label",
    { for: "upload-input", class: "dropzone", tabindex: "0", "data-testid": "dropzone" },
    h("span", { class: "dz-icon", "aria-hidden": "true" }, "⇪"),
    h("strong", {}, "Drop waveform files here"),
    h("span", { class: "muted" }, "or press to choose files"),
  );
  const list = h("ul", { class: "uploads", "aria-live": "polite", "data-testid": "uploads" });
  let queue: Promise<void> = Promise.resolve();

  function add(files: FileList | File[]): void {
    for (const file of Array.from(files)) {
      const bar = h("progress", { max: 100, value: 0, "aria-label": `Upload progress of ${file.name}` });
      const pct = h("span", { class: "muted small mono" }, "waiting");
      const result = h("div", { class: "upload-result small", "data-testid": "upload-result" });
      const cancel = h("button", { type: "button", class: "btn small" }, "Cancel");
      const item = h(
        "li",
        { class: "upload", "data-state": "waiting", "data-testid": "upload-item" },
        h("div", { class: "row" }, h("span", { class: "mono" }, file.name), h("span", { class: "muted small" }, formatBytes(file.size)), h("span", { class: "spacer" }), pct, cancel),
        bar,
        result,
      );
      list.prepend(item);
      let abort: (() => void) | null = null;
      let cancelled = false;
      cancel.addEventListener("click", () => {
        cancelled = true;
        abort?.();
      });
      // One upload at a time keeps the connection budget for live consoles.
      queue = queue.then(async () => {
        if (cancelled) {
          item.dataset.state = "error";
          result.textContent = "Cancelled";
          cancel.remove();
          return;
        }
        item.dataset.state = "uploading";
        const up = uploadWaveform(file, (sent, total) => {
          const p = total > 0 ? Math.round((100 * sent) / total) : 0;
          bar.value = p;
          pct.textContent = `${p}%`;
        });
        abort = up.abort;
        try {
          const r = await up.done;
          bar.value = 100;
          pct.textContent = "100%";
          item.dataset.state = "done";
          result.className = "upload-result small ok";
          result.append(`${r.message}: `, h("code", {}, r.path));
        } catch (e) {
          item.dataset.state = "error";
          result.className = "upload-result small error-text";
          result.textContent = errorText(e);
        } finally {
          cancel.remove();
        }
      });
    }
  }

  input.addEventListener("change", () => {
    if (input.files) add(input.files);
    input.value = "";
  });
  zone.addEventListener("keydown", (e) => {
    if (e.key === "Enter" || e.key === " ") {
      e.preventDefault();
      input.click();
    }
  });
  for (const ev of ["dragenter", "dragover"]) {
    zone.addEventListener(ev, (e) => {
      e.preventDefault();
      zone.classList.add("over");
    });
  }
  for (const ev of ["dragleave", "drop"]) zone.addEventListener(ev, () => zone.classList.remove("over"));
  zone.addEventListener("drop", (e) => {
    e.preventDefault();
    if (e.dataTransfer?.files.length) add(e.dataTransfer.files);
  });

  const el = h(
    "div",
    { class: "view upload-view" },
    h(
      "section",
      { class: "panel", "aria-labelledby": "upload-heading" },
      h("h2", { id: "upload-heading" }, "Upload waveforms"),
      h("p", { class: "muted small" }, "Files are stored in waveforms/ on the server under their own names; a file of the same name is replaced."),
      input,
      zone,
      list,
    ),
  );
  return { el };
}
