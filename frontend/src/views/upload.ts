import { ApiError, getWaveforms, uploadWaveform, type WaveformEntry } from "../api";
import { clear, confirmDialog, errorText, formatBytes, h } from "../dom";
import "./upload.css";

/**
 * The name the server stores a file under: its last path element, as the
 * browser sends it. A form's file name carries a double quote as %22 and
 * line breaks as %0D and %0A, and the server keeps the name as sent.
 */
function storedName(name: string): string {
  return lastElement(name.replace(/"/g, "%22").replace(/\r/g, "%0D").replace(/\n/g, "%0A"));
}

function lastElement(name: string): string {
  const trimmed = name.replace(/\/+$/, "");
  return trimmed === "" ? "/" : trimmed.slice(trimmed.lastIndexOf("/") + 1);
}

/** Most file systems take names of at most this many bytes. */
const NAME_MAX_BYTES = 255;

function utf8Bytes(s: string): number {
  return new TextEncoder().encode(s).length;
}

/** The name's length as a file system counts it, and as a person does. */
function tooLongText(name: string): string {
  const bytes = utf8Bytes(name);
  const chars = [...name].length;
  return `The file name is too long for the server: ${bytes} bytes in UTF-8${chars !== bytes ? ` (${chars} characters)` : ""}, where its file system takes at most ${NAME_MAX_BYTES}. Rename the file with a shorter name.`;
}

/**
 * The server's short refusals, said with their likely cause and what to do.
 * The server's own words stay at the end.
 */
function explainFailure(e: unknown, name: string, listing: WaveformEntry[] | null): string {
  const raw = errorText(e);
  if (!(e instanceof ApiError)) return raw;
  const same = listing?.find((w) => w.name === name);
  switch (e.code) {
    case "name-too-long":
      return `${tooLongText(name)} (${raw})`;
    case "create-failed":
      // No file system here takes a name this long, whatever the server's says.
      if (utf8Bytes(name) > NAME_MAX_BYTES) return `${tooLongText(name)} (${raw})`;
      if (name === "." || name === ".." || name === "/") return `The name "${name}" cannot be stored; rename the file. (${raw})`;
      if (same?.type === "directory") return `waveforms/${name} on the server is a directory, so no file of that name can be stored; rename the file or remove that directory. (${raw})`;
      return `The server could not create waveforms/${name}: no write permission, a full disk, or waveforms is not a directory. (${raw})`;
    case "waveforms-not-a-directory":
      return `waveforms on the server is not a directory; move that file away so uploads can create the folder. (${raw})`;
    case "save-failed":
      return `The server could not write the whole file (a full disk or a write error); waveforms/${name} may hold only part of it. (${raw})`;
    case "no-file":
      return `The server found no file in the request; try again. (${raw})`;
  }
  if (e.status === 0) return `${raw}. The file may not have arrived whole; upload it again.`;
  return raw;
}

export function uploadView(): { el: HTMLElement; show(): void } {
  const input = h("input", { type: "file", multiple: true, id: "upload-input", class: "sr-only", "data-testid": "upload-input" });
  const zone = h(
    "label",
    { for: "upload-input", class: "dropzone", tabindex: "0", "data-testid": "dropzone" },
    h("span", { class: "dz-icon", "aria-hidden": "true" }, "⇪"),
    h("strong", {}, "Drop waveform files here"),
    h("span", { class: "muted" }, "or press to choose files"),
  );
  const list = h("ul", { class: "uploads", "aria-live": "polite", "data-testid": "uploads" });
  const stored = h("tbody");
  const storedNote = h("p", { class: "muted small", "data-testid": "waveforms-note" }, "Loading…");
  const storedTable = h(
    "table",
    { class: "waveforms", "data-testid": "waveforms", hidden: true },
    h("thead", {}, h("tr", {}, h("th", { scope: "col" }, "Name"), h("th", { scope: "col" }, "Size"), h("th", { scope: "col" }, "Modified"))),
    stored,
  );
  let queue: Promise<void> = Promise.resolve();
  let listing: WaveformEntry[] | null = null;
  let listingError: string | null = null;

  async function loadListing(): Promise<void> {
    try {
      listing = await getWaveforms();
      listingError = null;
    } catch (e) {
      listing = null;
      listingError = errorText(e);
    }
    clear(stored);
    if (listing === null) {
      storedNote.textContent = `Could not list waveforms/: ${listingError}`;
      storedNote.className = "note error";
      storedTable.hidden = true;
      return;
    }
    storedNote.className = "muted small";
    storedNote.textContent = listing.length === 0 ? "waveforms/ is empty." : `${listing.length} ${listing.length === 1 ? "entry" : "entries"} in waveforms/ on the server.`;
    storedTable.hidden = listing.length === 0;
    for (const w of listing) {
      const when = w.modified ? new Date(w.modified) : null;
      stored.appendChild(
        h(
          "tr",
          { "data-name": w.name, "data-testid": "waveform" },
          h("td", { class: "mono" }, w.name, w.type === "directory" ? h("span", { class: "muted small" }, " (directory)") : w.type === "other" ? h("span", { class: "muted small" }, " (not a file)") : null),
          h("td", { class: "small" }, w.type === "file" ? formatBytes(w.size) : "—"),
          h("td", { class: "small muted", title: w.modified ?? "" }, when ? when.toLocaleString() : "—"),
        ),
      );
    }
  }

  function item(file: File): { li: HTMLElement; result: HTMLElement; bar: HTMLProgressElement; pct: HTMLElement; cancel: HTMLButtonElement } {
    const bar = h("progress", { max: 100, value: 0, "aria-label": `Upload progress of ${file.name}` });
    const pct = h("span", { class: "muted small mono" }, "waiting");
    const result = h("div", { class: "upload-result small", "data-testid": "upload-result" });
    const cancel = h("button", { type: "button", class: "btn small" }, "Cancel");
    const li = h(
      "li",
      { class: "upload", "data-state": "waiting", "data-testid": "upload-item" },
      h("div", { class: "row" }, h("span", { class: "mono upload-name" }, file.name), h("span", { class: "muted small" }, formatBytes(file.size)), h("span", { class: "spacer" }), pct, cancel),
      bar,
      result,
    );
    list.prepend(li);
    return { li, result, bar, pct, cancel };
  }

  function refuse(file: File, why: string): void {
    const it = item(file);
    it.li.dataset.state = "error";
    it.bar.hidden = true;
    it.pct.textContent = "not sent";
    it.cancel.remove();
    it.result.className = "upload-result small error-text";
    it.result.textContent = why;
  }

  async function add(files: File[]): Promise<void> {
    if (files.length === 0) return;
    await loadListing();
    const toSend: File[] = [];
    const replacing: string[] = [];
    for (const file of files) {
      const name = storedName(file.name);
      const same = listing?.find((w) => w.name === name);
      if (file.size === 0) {
        refuse(file, "The file is empty (0 bytes); nothing was uploaded.");
      } else if (same && same.type !== "file") {
        refuse(file, `waveforms/${name} on the server is ${same.type === "directory" ? "a directory" : "not a regular file"}, so the file cannot be stored under that name; rename it. Nothing was uploaded.`);
      } else {
        if (same) replacing.push(`${name} (${formatBytes(same.size)}${same.modified ? `, ${new Date(same.modified).toLocaleString()}` : ""})`);
        toSend.push(file);
      }
    }
    if (replacing.length > 0) {
      const ok = await confirmDialog({
        title: replacing.length === 1 ? "Replace a waveform?" : `Replace ${replacing.length} waveforms?`,
        body: `waveforms/ already holds ${replacing.join(", ")}. Uploading replaces ${replacing.length === 1 ? "it" : "them"}; the old content is lost.`,
        confirmLabel: "Replace",
        danger: true,
      });
      if (!ok) {
        for (const file of toSend) if (listing?.some((w) => w.name === storedName(file.name))) refuse(file, "Not uploaded: the file on the server was kept.");
        const fresh = toSend.filter((file) => !listing?.some((w) => w.name === storedName(file.name)));
        toSend.length = 0;
        toSend.push(...fresh);
      }
    }
    for (const file of toSend) send(file);
  }

  function send(file: File): void {
    const it = item(file);
    let abort: (() => void) | null = null;
    let cancelled = false;
    it.cancel.addEventListener("click", () => {
      cancelled = true;
      abort?.();
    });
    // One upload at a time keeps the connection budget for live consoles.
    queue = queue.then(async () => {
      if (cancelled) {
        it.li.dataset.state = "error";
        it.result.textContent = "Cancelled";
        it.cancel.remove();
        return;
      }
      it.li.dataset.state = "uploading";
      const up = uploadWaveform(file, (sent, total) => {
        const p = total > 0 ? Math.round((100 * sent) / total) : 0;
        it.bar.value = p;
        it.pct.textContent = `${p}%`;
      });
      abort = up.abort;
      const name = storedName(file.name);
      try {
        const r = await up.done;
        await loadListing();
        // What the server holds now is the proof: the same number of bytes.
        const held = listing?.find((w) => w.name === name);
        if (held && held.type === "file" && held.size !== file.size) {
          throw new Error(`The server answered "${r.message}" but waveforms/${name} holds ${formatBytes(held.size)} of ${formatBytes(file.size)}; upload it again.`);
        }
        it.bar.value = 100;
        it.pct.textContent = "100%";
        it.li.dataset.state = "done";
        it.result.className = "upload-result small ok";
        it.result.append(`${r.message}: `, h("code", {}, r.path));
        if (name !== lastElement(file.name)) {
          it.result.append(h("div", { class: "muted", "data-testid": "upload-renamed" }, `Stored as ${name}: browsers send a double quote in a file name as %22 and a line break as %0D or %0A, and the server keeps the name as it arrives.`));
        }
      } catch (e) {
        if (!(e instanceof ApiError) || e.status !== 0 || !cancelled) await loadListing();
        it.li.dataset.state = "error";
        // The bar showed bytes sent, not stored: a full bar would read as success.
        it.bar.hidden = true;
        it.pct.textContent = "failed";
        it.result.className = "upload-result small error-text";
        it.result.textContent = cancelled ? "Cancelled" : explainFailure(e, name, listing);
      } finally {
        it.cancel.remove();
      }
    });
  }

  input.addEventListener("change", () => {
    if (input.files) void add(Array.from(input.files));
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
    if (e.dataTransfer?.files.length) void add(Array.from(e.dataTransfer.files));
  });
  const refreshBtn = h("button", { type: "button", class: "btn small", "data-testid": "waveforms-refresh" }, "Refresh");
  refreshBtn.addEventListener("click", () => void loadListing());

  const el = h(
    "div",
    { class: "view upload-view" },
    h(
      "section",
      { class: "panel", "aria-labelledby": "upload-heading" },
      h("h2", { id: "upload-heading" }, "Upload waveforms"),
      h("p", { class: "muted small" }, "Files are stored in waveforms/ on the server under their own names; you are asked before a file of the same name is replaced."),
      input,
      zone,
      list,
    ),
    h(
      "section",
      { class: "panel", "aria-labelledby": "waveforms-heading" },
      h("div", { class: "panel-head" }, h("h2", { id: "waveforms-heading" }, "On the server"), h("span", { class: "spacer" }), refreshBtn),
      storedNote,
      h("div", { class: "table-wrap" }, storedTable),
    ),
  );
  return {
    el,
    show() {
      void loadListing();
    },
  };
}
