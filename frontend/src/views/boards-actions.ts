// What the Boards view asks of the server for a board, and what each answer
// says on the board's row: check, deploy, interrupt, reboot (then follow the
// board down and back up), the same for several boards, and list edits.
import { ApiError, checkDevice, getDevices, interruptDevice, rebootDevice, saveDevices, startDeployJob, type Device, type ProbeResult } from "../api";
import { Consoles } from "../console";
import { confirmDialog, errorText, h } from "../dom";
import { formatStamp } from "../fleet";
import { jobStore } from "../jobs";
import type { BoardProbe } from "./boards-live";
import { details, probeLine } from "./boards-render";
import {
  interruptFailure,
  isTransmitting,
  msgKey,
  nextRebootCheck,
  rebootChecked,
  rebootWatch,
  target,
  titleOf,
  transmittingQuestion,
  type Kind,
  type LastCheck,
  type Tone,
} from "./boards-state";

// Checks of several boards at once; each holds one browser connection.
const BULK_PARALLEL = 3;

/** What the actions need of the view. */
export interface BoardsContext {
  consoles: Consoles;
  navigate(route: string): void;
  setMessage(d: Device, kind: Kind, tone: Tone, ...body: Array<Node | string>): void;
  /** Keeps a failure in the row's "Last error" column. */
  noteError(d: Device, message: string): void;
  /** A probe's answer, laid over the list as the monitor's would be. */
  onProbe(p: BoardProbe, fromServer: boolean): void;
  lastChecks: Map<string, LastCheck>;
  /** The list as last fetched, with the probes seen since. */
  devices(): readonly Device[];
  /** Fetches the list again. */
  refresh(): Promise<void>;
}

const transmitting = (ctx: BoardsContext) => (d: Device) => isTransmitting(d, ctx.lastChecks.get(msgKey(d)), Date.now());

function confirmTransmitting(ctx: BoardsContext, list: Device[], action: "Interrupt" | "Deploy"): Promise<boolean> {
  const busy = list.filter(transmitting(ctx));
  if (busy.length === 0) return Promise.resolve(true);
  return confirmDialog({ ...transmittingQuestion(busy, action), confirmLabel: `${action} anyway`, danger: true });
}

export async function checkBoard(ctx: BoardsContext, d: Device): Promise<void> {
  ctx.setMessage(d, "check", "info", "Checking… (ssh may take a few seconds)");
  try {
    const r = await checkDevice(target(d));
    ctx.lastChecks.set(msgKey(d), { at: Date.now(), r });
    // The row shows the answer at once, also while the event stream is
    // down; the check's own board event, when it comes, says the same.
    const now = new Date();
    ctx.onProbe({ ...target(d), status: r.status, tx_status: r.tx_status, last_checked: formatStamp(now), time: now.toISOString(), seconds: null, error: r.error ?? "", source: "check" }, false);
    const line = probeLine(`Check at ${new Date().toLocaleTimeString()}: `, r.status, r.tx_status);
    if (r.error) {
      ctx.setMessage(d, "check", "error", line, h("pre", { class: "msg-pre" }, r.error));
      ctx.noteError(d, r.error);
    } else {
      ctx.setMessage(d, "check", "ok", line);
    }
  } catch (e) {
    ctx.setMessage(d, "check", "error", `Check failed: ${errorText(e)}`);
    ctx.noteError(d, errorText(e));
  }
}

export async function deployBoard(ctx: BoardsContext, d: Device, single: boolean, confirmed = false): Promise<void> {
  if (!confirmed && !(await confirmTransmitting(ctx, [d], "Deploy"))) return;
  const host = target(d).host;
  ctx.consoles.start(`deploy ${host}`, jobStore().starter(() => startDeployJob(host)));
  ctx.setMessage(d, "deploy", "info", "Deploy started; its output is in the Consoles of the Run view.");
  if (single) ctx.navigate("run");
}

export async function interruptBoard(ctx: BoardsContext, d: Device, confirmed = false): Promise<void> {
  if (!confirmed && !(await confirmTransmitting(ctx, [d], "Interrupt"))) return;
  ctx.setMessage(d, "interrupt", "info", "Sending SIGINT…");
  try {
    ctx.setMessage(d, "interrupt", "ok", await interruptDevice(target(d)));
  } catch (e) {
    const raw = errorText(e);
    const why = interruptFailure(e instanceof ApiError ? e.code : undefined);
    if (why.kind === "nothing") {
      ctx.setMessage(d, "interrupt", "neutral", "Nothing was running: no measurement program on the board to interrupt.", details(raw));
    } else if (why.kind === "unreachable") {
      ctx.setMessage(d, "interrupt", "error", "Board unreachable: nothing was sent", details(raw));
      ctx.noteError(d, "Board unreachable: the interrupt was not sent");
    } else if (why.kind === "timeout") {
      ctx.setMessage(d, "interrupt", "error", why.said, details(raw));
      ctx.noteError(d, why.said);
    } else {
      ctx.setMessage(d, "interrupt", "error", h("pre", { class: "msg-pre" }, raw));
      ctx.noteError(d, raw);
    }
  }
}

export async function rebootBoard(ctx: BoardsContext, d: Device): Promise<void> {
  const t = target(d);
  const ok = await confirmDialog({
    title: `Reboot ${titleOf(d)}?`,
    body: `The board ${t.user}@${t.host} restarts; a measurement running on it stops.`,
    confirmLabel: "Reboot",
    danger: true,
  });
  if (!ok) return;
  ctx.setMessage(d, "reboot", "info", "Sending reboot…");
  try {
    const sent = await rebootDevice(t);
    if (sent.connected === "no") {
      ctx.setMessage(d, "reboot", "error", "Board unreachable: nothing was sent");
      ctx.noteError(d, "Board unreachable: the reboot was not sent");
      return;
    }
  } catch (e) {
    ctx.setMessage(d, "reboot", "error", `Reboot failed: ${errorText(e)}`);
    ctx.noteError(d, errorText(e));
    return;
  }
  followReboot(ctx, d);
}

/** Checks the board at the watch's times until it is seen down and back up, or the checks are spent. */
function followReboot(ctx: BoardsContext, d: Device): void {
  const started = Date.now();
  let watch = rebootWatch();
  ctx.setMessage(d, "reboot", "info", "Reboot command sent. Watching the board go down…");
  const next = () => {
    const n = nextRebootCheck(watch);
    if ("verdict" in n) {
      ctx.setMessage(d, "reboot", "error", n.verdict);
      ctx.noteError(d, n.noted);
      return;
    }
    window.setTimeout(() => void probe(), Math.max(0, started + n.at * 1000 - Date.now()));
  };
  const probe = async () => {
    let r: ProbeResult | null = null;
    try {
      r = await checkDevice(target(d));
    } catch {
      r = null;
    }
    const s = Math.round((Date.now() - started) / 1000);
    const step = rebootChecked(watch, r, s);
    watch = step.watch;
    if (step.back && r) {
      ctx.lastChecks.set(msgKey(d), { at: Date.now(), r });
      ctx.setMessage(d, "reboot", "ok", probeLine(step.note, r.status, r.tx_status));
      return;
    }
    ctx.setMessage(d, "reboot", "info", step.note);
    next();
  };
  next();
}

/** Runs `fn` on each board of `list`, a few at a time. */
export async function onEach(list: Device[], fn: (d: Device) => Promise<void>): Promise<void> {
  let i = 0;
  const worker = async () => {
    while (i < list.length) {
      const d = list[i++] as Device;
      await fn(d);
    }
  };
  await Promise.all(Array.from({ length: Math.min(BULK_PARALLEL, list.length) }, worker));
}

export async function interruptBoards(ctx: BoardsContext, list: Device[]): Promise<void> {
  if (list.length === 0) return;
  const ok = await confirmDialog({
    title: `Interrupt ${list.length} ${list.length === 1 ? "board" : "boards"}?`,
    body: `SIGINT goes to the measurement program on each selected board${list.some(transmitting(ctx)) ? "; some of them are transmitting" : ""}.`,
    confirmLabel: "Interrupt",
    danger: true,
  });
  if (ok) await onEach(list, (d) => interruptBoard(ctx, d, true));
}

export async function deployBoards(ctx: BoardsContext, list: Device[]): Promise<void> {
  if (list.length === 0) return;
  if (!(await confirmTransmitting(ctx, list, "Deploy"))) return;
  for (const d of list) await deployBoard(ctx, d, false, true);
  ctx.navigate("run");
}

/**
 * Applies a change to the list as stored now, so that other keys and the
 * monitor's latest state survive; `fn` returns the new list or why not.
 * Null when saved, else what went wrong.
 */
export async function changeList(ctx: BoardsContext, fn: (list: Device[]) => Device[] | string): Promise<string | null> {
  try {
    const fresh = await getDevices();
    const list: Device[] = Array.isArray(fresh) ? (fresh as Device[]) : [];
    const next = fn(list);
    if (typeof next === "string") return next;
    await saveDevices(next);
    await ctx.refresh();
    return null;
  } catch (e) {
    return errorText(e);
  }
}
