// Copying text of any size. The asynchronous clipboard exists only in a
// secure context (https or localhost); the panel is usually reached by plain
// http on a lab address, where the only way is the copy command. That one is
// fed through the copy event's own data rather than a selection in a hidden
// text box: a text box holding a day of output takes minutes to lay out.

/** Above this many characters Copy offers a download instead: clipboards and editors choke on more. */
export const COPY_LIMIT_CHARS = 32 * 1024 * 1024;

export type CopyResult = "copied" | "failed";

export async function copyText(text: string): Promise<CopyResult> {
  if (window.isSecureContext && navigator.clipboard) {
    try {
      if (typeof ClipboardItem !== "undefined" && navigator.clipboard.write) {
        await navigator.clipboard.write([new ClipboardItem({ "text/plain": new Blob([text], { type: "text/plain" }) })]);
      } else {
        await navigator.clipboard.writeText(text);
      }
      return "copied";
    } catch {
      // Refused (no focus, no permission): the copy command may still work.
    }
  }
  return copyByCommand(text) ? "copied" : "failed";
}

function copyByCommand(text: string): boolean {
  let delivered = false;
  const onCopy = (e: ClipboardEvent) => {
    if (!e.clipboardData) return;
    e.clipboardData.setData("text/plain", text);
    e.preventDefault();
    delivered = true;
  };
  document.addEventListener("copy", onCopy, true);
  try {
    return document.execCommand("copy") && delivered;
  } catch {
    return false;
  } finally {
    document.removeEventListener("copy", onCopy, true);
  }
}

/** Offers text as a file to save. */
export function downloadText(text: string, name: string): void {
  const url = URL.createObjectURL(new Blob([text], { type: "text/plain" }));
  const a = document.createElement("a");
  a.href = url;
  a.download = name;
  a.className = "offscreen";
  document.body.appendChild(a);
  a.click();
  a.remove();
  window.setTimeout(() => URL.revokeObjectURL(url), 60_000);
}
