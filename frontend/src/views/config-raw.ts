// The Configuration view's raw JSON editor: the text with line numbers beside
// it, and where the text stops being JSON, with a way to go there.
import { clear, h } from "../dom";
import { findJsonProblem, jsonProblemText } from "../json-problem";
import type { Json } from "./config-state";

export interface RawEditor {
  el: HTMLElement;
  text: HTMLTextAreaElement;
  /** The text's value, or undefined with the fault shown under the editor. */
  validate(): Json | undefined;
  /** Where the text last failed to parse: "line 3:5: …". */
  problem(): string;
  /** Puts the caret on the fault. */
  goToProblem(): void;
}

/** `onValid` is told each time the text is found valid. */
export function rawEditor(onValid: () => void): RawEditor {
  const raw = h("textarea", { class: "raw-json", spellcheck: "false", rows: 18, wrap: "off", "aria-label": "Configuration as JSON", "data-testid": "config-raw" });
  // Line numbers beside the text; lines do not wrap, so each number stays level with its line.
  const gutter = h("pre", { class: "raw-gutter", "aria-hidden": "true", "data-testid": "config-raw-lines" });
  const rawErrorText = h("span", {});
  const rawErrorGo = h("button", { type: "button", class: "btn small", "data-testid": "config-raw-error-go" }, "Go there");
  const rawError = h("p", { class: "note error", role: "alert", hidden: true, "data-testid": "config-raw-error" }, rawErrorText, " ", rawErrorGo);
  const el = h("div", { class: "config-raw", hidden: true }, h("div", { class: "raw-box" }, gutter, raw), rawError);
  let problemAt = -1;
  let problem = "";
  let gutterKey = "";

  function drawGutter(errorLine: number): void {
    const count = raw.value.split("\n").length;
    const key = `${count}:${errorLine}`;
    if (key !== gutterKey) {
      gutterKey = key;
      clear(gutter);
      const numbers = (from: number, to: number) => Array.from({ length: Math.max(0, to - from) }, (_, k) => String(from + k)).join("\n");
      if (errorLine < 1 || errorLine > count) gutter.textContent = numbers(1, count + 1);
      else {
        gutter.append(
          errorLine > 1 ? `${numbers(1, errorLine)}\n` : "",
          h("span", { class: "raw-gutter-error", "data-testid": "config-raw-error-line" }, String(errorLine)),
          errorLine < count ? `\n${numbers(errorLine + 1, count + 1)}` : "",
        );
      }
      // Room for one more line than the text has, so the last number can scroll level with its line.
      gutter.append("\n ");
    }
    gutter.scrollTop = raw.scrollTop;
  }
  raw.addEventListener("scroll", () => {
    gutter.scrollTop = raw.scrollTop;
  });

  function validate(): Json | undefined {
    try {
      const v = JSON.parse(raw.value) as Json;
      rawError.hidden = true;
      raw.removeAttribute("aria-invalid");
      problemAt = -1;
      drawGutter(0);
      onValid();
      return v;
    } catch (e) {
      const p = findJsonProblem(raw.value);
      problemAt = p ? p.offset : -1;
      problem = jsonProblemText(raw.value, e);
      rawError.hidden = false;
      rawErrorGo.hidden = !p;
      rawErrorText.textContent = `Not valid JSON at ${problem}`;
      raw.setAttribute("aria-invalid", "true");
      drawGutter(p ? p.line : 0);
      return undefined;
    }
  }

  function goToProblem(): void {
    if (problemAt < 0) return;
    raw.focus();
    raw.setSelectionRange(problemAt, Math.min(problemAt + 1, raw.value.length));
  }
  rawErrorGo.addEventListener("click", goToProblem);

  return { el, text: raw, validate, problem: () => problem, goToProblem };
}
