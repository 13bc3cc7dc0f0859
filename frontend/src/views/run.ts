import { ApiError, startDeployJob, startRunJob } from "../api";
import { Consoles } from "../console";
import { clear, errorText, field, h } from "../dom";
import { jobStore } from "../jobs";
import { onServerBack } from "../reach";
import { jobsPanel } from "./jobs-panel";
import { askAgain, type Again } from "./run-again";

const PROGRAM = "./vantrel";
const ARGS_KEY = "vantrel.run.args";
const PRESETS_KEY = "vantrel.run.presets";

type Presets = Record<string, string[]>;

function load<T>(key: string, fallback: T, valid: (v: unknown) => boolean): T {
  try {
    const raw = localStorage.getItem(key);
    if (raw === null) return fallback;
    const v: unknown = JSON.parse(raw);
    return valid(v) ? (v as T) : fallback;
  } catch {
    return fallback;
  }
}

const isStringArray = (v: unknown) => Array.isArray(v) && v.every((x) => typeof x === "string");
const isPresets = (v: unknown) =>
  typeof v === "object" && v !== null && !Array.isArray(v) && Object.values(v).every(isStringArray);

function save(key: string, value: unknown): void {
  try {
    localStorage.setItem(key, JSON.stringify(value));
  } catch {
    // Private windows may refuse storage; the editor still works without it.
  }
}

/** Quotes an argument the way a shell would need it, for the preview only. */
function shellWord(a: string): string {
  return a !== "" && /^[A-Za-z0-9_./=:,+@%-]+$/.test(a) ? a : `'${a.replace(/'/g, `'\\''`)}'`;
}

/** Asked once, from the Run button's click, so the browser sees the operator's gesture. */
function askForNotifications(): void {
  if (typeof Notification !== "undefined" && Notification.permission === "default") {
    void Notification.requestPermission().catch(() => undefined);
  }
}

export function runView(consoles: Consoles): { el: HTMLElement; reveal(rest: string): void; again(a: Again): Promise<void> } {
  let args: string[] = load(ARGS_KEY, ["--duration", "10"], isStringArray);
  let presets: Presets = load(PRESETS_KEY, {}, isPresets);

  const list = h("ol", { class: "arg-list", "aria-label": "Arguments" });
  const preview = h("code", { class: "cmd-preview", "data-testid": "cmd-preview" });
  const runBtn = h("button", { type: "submit", class: "btn primary big", "data-testid": "run" }, "▶ Run");
  const startNote = h("p", { class: "note error", role: "alert", "data-testid": "start-note", hidden: true });
  const againNote = h("p", { class: "note info", role: "status", "data-testid": "again-note", hidden: true });

  function persist(): void {
    save(ARGS_KEY, args);
    preview.textContent = [PROGRAM, ...args].map(shellWord).join(" ");
  }

  function render(focusIndex?: number, focusButton?: "up" | "down"): void {
    clear(list);
    args.forEach((value, i) => {
      const input = h("input", {
        type: "text",
        value,
        class: "arg-input",
        spellcheck: "false",
        autocomplete: "off",
        "aria-label": `Argument ${i + 1}`,
        "data-testid": "arg-input",
      });
      input.addEventListener("input", () => {
        args[i] = input.value;
        persist();
      });
      input.addEventListener("keydown", (e) => {
        if (e.key === "Enter") {
          // Enter in a field adds the next argument rather than starting a run.
          e.preventDefault();
          args.splice(i + 1, 0, "");
          persist();
          render(i + 1);
        }
      });
      const move = (to: number, button: "up" | "down") => {
        const [a] = args.splice(i, 1);
        args.splice(to, 0, a ?? "");
        persist();
        render(to, button);
      };
      const up = h("button", { type: "button", class: "btn icon", "data-move": "up", "aria-label": `Move argument ${i + 1} up`, title: "Move up", disabled: i === 0 }, "↑");
      up.addEventListener("click", () => move(i - 1, "up"));
      const down = h("button", { type: "button", class: "btn icon", "data-move": "down", "aria-label": `Move argument ${i + 1} down`, title: "Move down", disabled: i === args.length - 1 }, "↓");
      down.addEventListener("click", () => move(i + 1, "down"));
      const del = h("button", { type: "button", class: "btn icon danger-text", "aria-label": `Remove argument ${i + 1}`, title: "Remove" }, "✕");
      del.addEventListener("click", () => {
        args.splice(i, 1);
        persist();
        render(Math.min(i, args.length - 1));
        // With the last one gone there is no row to go to: the focus stays in the form.
        if (args.length === 0) addBtn.focus();
      });
      list.appendChild(h("li", { class: "arg-row" }, h("span", { class: "arg-index", "aria-hidden": "true" }, String(i + 1)), input, up, down, del));
    });
    if (args.length === 0) list.appendChild(h("li", { class: "muted arg-empty" }, "No arguments: the program runs with its defaults."));
    if (focusIndex !== undefined && focusIndex >= 0) {
      // After a move the same button keeps the focus, so a keyboard user can
      // move an argument several places in a row; at the end of the list it
      // is disabled and the field takes the focus instead.
      const row = list.children[focusIndex];
      const btn = focusButton ? row?.querySelector<HTMLButtonElement>(`[data-move=${focusButton}]`) : null;
      if (btn && !btn.disabled) btn.focus();
      else row?.querySelector<HTMLInputElement>("input")?.focus();
    }
    persist();
  }

  const addBtn = h("button", { type: "button", class: "btn", "data-testid": "add-arg" }, "+ Add argument");
  addBtn.addEventListener("click", () => {
    args.push("");
    render(args.length - 1);
  });

  const quick = h("div", { class: "chips", "aria-label": "Common arguments" });
  for (const [label, words] of [
    ["--duration 10", ["--duration", "10"]],
    ["--rate 50", ["--rate", "50"]],
    ["--fail", ["--fail"]],
    ["--help", ["--help"]],
  ] as const) {
    const chip = h("button", { type: "button", class: "chip", title: `Add ${label}` }, `+ ${label}`);
    chip.addEventListener("click", () => {
      // An option already in the list gets the chip's value instead of a
      // second copy of itself.
      const at = args.indexOf(words[0]);
      if (at < 0) {
        args.push(...words);
        render(args.length - 1);
        return;
      }
      if (words.length > 1) args.splice(at + 1, args[at + 1]?.startsWith("--") === false ? 1 : 0, ...words.slice(1));
      render(at + words.length - 1);
    });
    quick.appendChild(chip);
  }

  // Presets
  const presetSelect = h("select", { "data-testid": "preset-select" });
  const presetName = h("input", { type: "text", placeholder: "e.g. quick check", autocomplete: "off", "data-testid": "preset-name" });
  const loadBtn = h("button", { type: "button", class: "btn" }, "Load");
  const deleteBtn = h("button", { type: "button", class: "btn danger-text" }, "Delete");
  const saveBtn = h("button", { type: "button", class: "btn", "data-testid": "preset-save" }, "Save preset");
  const presetMsg = h("span", { class: "muted small", role: "status" });

  function renderPresets(selected?: string): void {
    clear(presetSelect);
    const names = Object.keys(presets).sort((a, b) => a.localeCompare(b));
    if (names.length === 0) presetSelect.appendChild(h("option", { value: "" }, "No presets saved"));
    for (const n of names) presetSelect.appendChild(h("option", { value: n, selected: n === selected }, n));
    presetSelect.disabled = loadBtn.disabled = deleteBtn.disabled = names.length === 0;
  }
  loadBtn.addEventListener("click", () => {
    const p = presets[presetSelect.value];
    if (!p) return;
    args = [...p];
    render();
    presetName.value = presetSelect.value;
    presetMsg.textContent = `Loaded “${presetSelect.value}”.`;
  });
  deleteBtn.addEventListener("click", () => {
    const name = presetSelect.value;
    if (!(name in presets)) return;
    const rest = { ...presets };
    delete rest[name];
    presets = rest;
    save(PRESETS_KEY, presets);
    renderPresets();
    presetMsg.textContent = `Deleted “${name}”.`;
  });
  saveBtn.addEventListener("click", () => {
    const name = presetName.value.trim();
    if (name === "") {
      presetMsg.textContent = "Give the preset a name first.";
      presetName.focus();
      return;
    }
    presets = { ...presets, [name]: [...args] };
    save(PRESETS_KEY, presets);
    renderPresets(name);
    presetMsg.textContent = `Saved “${name}”.`;
  });

  const store = jobStore();
  const jobs = jobsPanel(store, consoles, (a) => void again(a));

  const form = h(
    "form",
    { class: "panel run-form", "aria-labelledby": "run-heading" },
    h("h2", { id: "run-heading" }, "Run the measurement program"),
    h("div", { class: "cmd-line" }, h("span", { class: "muted" }, "Command"), preview),
    list,
    h("div", { class: "row wrap" }, addBtn, quick),
    h(
      "details",
      { class: "presets" },
      h("summary", {}, "Presets"),
      h(
        "div",
        { class: "row wrap end" },
        field("Saved presets", presetSelect),
        loadBtn,
        deleteBtn,
        field("Save the arguments as", presetName),
        saveBtn,
        presetMsg,
      ),
    ),
    againNote,
    h("div", { class: "row run-row" }, runBtn, jobs.count),
    startNote,
  );
  const consolesPanel = h(
    "section",
    { class: "panel consoles-panel", "aria-label": "Consoles" },
    h("div", { class: "panel-head" }, h("h2", {}, "Consoles"), h("span", { class: "spacer" }), consoles.closeFinished),
    consoles.el,
  );

  // A start under way ignores further presses. The button stays enabled:
  // disabling the focused button would drop the keyboard's focus to the page.
  let starting = false;
  form.addEventListener("submit", (e) => {
    e.preventDefault();
    if (starting) return;
    void start([PROGRAM, ...args]);
  });

  // The job is started first and its console opened only once the server
  // has named it; a start that fails says so here, since nothing runs.
  async function start(cmd: string[]): Promise<void> {
    askForNotifications();
    starting = true;
    runBtn.setAttribute("aria-disabled", "true");
    startNote.hidden = true;
    againNote.hidden = true;
    store.pendingStarts++;
    try {
      const id = await startRunJob(cmd);
      jobs.open(id, cmd.join(" "));
      // On a phone the consoles are below the form: bring the new one into view.
      if (window.matchMedia("(max-width: 700px)").matches) consolesPanel.scrollIntoView({ block: "start" });
    } catch (err) {
      startNote.hidden = false;
      noAnswer = err instanceof ApiError && err.status === 0;
      startNote.textContent = noAnswer
        ? "Not started: the server cannot be reached. Nothing is running for this request; press Run again once it answers."
        : `Not started: ${errorText(err)}`;
    } finally {
      store.pendingStarts--;
      starting = false;
      runBtn.removeAttribute("aria-disabled");
      jobs.sync();
    }
  }

  // A start refused for want of an answer says nothing once the server is back.
  let noAnswer = false;
  onServerBack(() => {
    if (noAnswer) startNote.hidden = true;
    noAnswer = false;
  });

  /** Runs a job again, as the operator chooses: its arguments in the form, or at once. */
  async function again(a: Again): Promise<void> {
    const how = await askAgain(a);
    if (how === null) return;
    if (a.kind === "deploy") {
      consoles.start(`deploy ${a.host}`, store.starter(() => startDeployJob(a.host)));
      return;
    }
    if (how === "start") {
      await start(a.argv);
      return;
    }
    args = a.argv.slice(1);
    startNote.hidden = true;
    againNote.hidden = false;
    againNote.textContent = `${a.job !== null ? `The arguments of job #${a.job}` : "The arguments"} are in the form: change them if needed, then press Run.`;
    render(args.length > 0 ? 0 : undefined);
    if (args.length === 0) runBtn.focus();
    form.scrollIntoView({ block: "nearest" });
  }

  render();
  renderPresets();

  const el = h("div", { class: "view run-view" }, form, consolesPanel, jobs.el);
  return {
    el,
    again,
    /** "job/N" opens a console on job N, as its Show button does. */
    reveal(rest: string) {
      const m = /^job\/([1-9]\d*)$/.exec(rest);
      if (m) jobs.open(Number(m[1]));
    },
  };
}
