// What the Configuration view asks of the server: the stored document, and
// a save that first shows what it changes and what someone else changed
// since the edits began.
import { getConfigText, saveConfig } from "../api";
import { errorText } from "../dom";
import { readDraft, tabId, type Draft } from "./config-draft";
import { reviewDialog } from "./config-review";
import { draftOnLoad, fieldOrder, planSave, type EditorState, type Json } from "./config-state";

/** What loading and saving need of the view. */
export interface ConfigContext {
  state: EditorState;
  say(kind: "ok" | "error" | "info", msg: string): void;
  hideStatus(): void;
  /** The edits start over from the stored text. */
  startFrom(body: string): void;
  /** No edits are pending any more; the kept draft goes. */
  markClean(): void;
  /** Shows a document in the editor that suits it; false when it is not JSON. */
  showDocument(text: string, preferred: "form" | "raw", keyOrder?: string[][]): boolean;
  restoreDraft(d: Draft, currentText: string): void;
  offerDraft(d: Draft, currentText: string): void;
  /** The document to save, or undefined once the view said why it cannot be saved. */
  valueToSave(): Json | undefined;
  saving(on: boolean): void;
  saved(): void;
}

export interface LoadOptions {
  /** Keeps the status line as it is (after a save, say). */
  keepStatus?: boolean;
  /** Puts each entry's fields back in this order. */
  keyOrder?: string[][] | undefined;
}

export async function loadConfig(ctx: ConfigContext, opts: LoadOptions = {}): Promise<void> {
  if (!opts.keepStatus) ctx.say("info", "Loading…");
  let body: string;
  try {
    body = await getConfigText();
  } catch (e) {
    ctx.say("error", `Could not load the configuration: ${errorText(e)}`);
    return;
  }
  ctx.startFrom(body);
  if (!opts.keepStatus) ctx.hideStatus();
  const draft = readDraft();
  const choice = draftOnLoad(draft, tabId());
  if (draft && choice === "restore") {
    ctx.restoreDraft(draft, body);
    return;
  }
  ctx.showDocument(body, ctx.state.mode, opts.keyOrder);
  if (draft) ctx.offerDraft(draft, body);
}

export async function saveEdits(ctx: ConfigContext): Promise<void> {
  const value = ctx.valueToSave();
  if (value === undefined) return;
  ctx.saving(true);
  try {
    // What is stored now may differ from what the edits began with: another
    // tab or person may have saved meanwhile.
    const currentText = await getConfigText();
    const plan = planSave(value, ctx.state.baseText, currentText);
    if (plan.kind === "nothing") {
      ctx.markClean();
      ctx.say("ok", "Nothing to save: the stored configuration already holds these values.");
      return;
    }
    const answer = await reviewDialog({ ...plan.review, loadedAt: ctx.state.loadedAt });
    if (answer === "cancel") {
      ctx.say("info", "Not saved yet: your edits are still here.");
      return;
    }
    if (answer === "load-stored") {
      ctx.markClean();
      await loadConfig(ctx);
      ctx.say("info", "Your edits were discarded; this is the stored configuration.");
      return;
    }
    await saveConfig(value);
    ctx.markClean();
    ctx.say("ok", `Saved at ${new Date().toLocaleTimeString()}.`);
    // The form keeps the order its fields were in; the raw editor shows the text as stored.
    await loadConfig(ctx, { keepStatus: true, keyOrder: ctx.state.mode === "form" ? fieldOrder(plan.stored) : undefined });
    ctx.saved();
  } catch (e) {
    ctx.say("error", `Not saved: ${errorText(e)}. Your edits are kept in this browser; try Save again.`);
  } finally {
    ctx.saving(false);
  }
}
