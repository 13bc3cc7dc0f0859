type Child = Node | string | number | null | undefined | false;
type Attrs = Record<string, string | number | boolean | null | undefined | EventListener>;

/** Creates an element; "on..." attributes become listeners, false/null ones are left out. */
export function h<K extends keyof HTMLElementTagNameMap>(
  tag: K,
  attrs: Attrs = {},
  ...children: Child[]
): HTMLElementTagNameMap[K] {
  const el = document.createElement(tag);
  for (const [key, value] of Object.entries(attrs)) {
    if (value === null || value === undefined || value === false) continue;
    if (key.startsWith("on") && typeof value === "function") {
      el.addEventListener(key.slice(2), value);
    } else if (key === "value" && "value" in el) {
      (el as HTMLInputElement).value = String(value);
    } else if (key === "checked" && el instanceof HTMLInputElement) {
      el.checked = Boolean(value);
    } else {
      el.setAttribute(key, value === true ? "" : String(value));
    }
  }
  append(el, ...children);
  return el;
}

export function append(parent: Node, ...children: Child[]): void {
  for (const c of children) {
    if (c === null || c === undefined || c === false) continue;
    parent.appendChild(typeof c === "string" || typeof c === "number" ? document.createTextNode(String(c)) : c);
  }
}

export function clear(el: Node): void {
  while (el.firstChild) el.removeChild(el.firstChild);
}

let idCounter = 0;
export function uid(prefix: string): string {
  idCounter += 1;
  return `${prefix}-${idCounter}`;
}

/** A labelled form field; the label is bound to the control for screen readers and clicks. */
export function field(label: string, control: HTMLElement, hint?: string): HTMLElement {
  if (!control.id) control.id = uid("f");
  return h(
    "div",
    { class: "field" },
    h("label", { for: control.id }, label),
    control,
    hint ? h("small", { class: "hint" }, hint) : null,
  );
}

/** Shows a modal question; resolves true when the operator confirms. */
export function confirmDialog(opts: {
  title: string;
  body: string;
  confirmLabel: string;
  danger?: boolean;
  typeToConfirm?: string;
}): Promise<boolean> {
  return new Promise((resolve) => {
    const input = opts.typeToConfirm
      ? h("input", { type: "text", autocomplete: "off", spellcheck: "false", "data-testid": "confirm-input" })
      : null;
    const ok = h(
      "button",
      { type: "submit", class: opts.danger ? "btn danger" : "btn primary", disabled: Boolean(opts.typeToConfirm) },
      opts.confirmLabel,
    );
    const cancel = h("button", { type: "button", class: "btn" }, "Cancel");
    const form = h(
      "form",
      { method: "dialog" },
      h("h2", {}, opts.title),
      h("p", {}, opts.body),
      input && opts.typeToConfirm
        ? field(`Type "${opts.typeToConfirm}" to confirm`, input)
        : null,
      h("div", { class: "dialog-actions" }, cancel, ok),
    );
    const dlg = h("dialog", { class: "modal", "aria-label": opts.title }, form);
    let answer = false;
    input?.addEventListener("input", () => {
      ok.disabled = input.value.trim() !== opts.typeToConfirm;
    });
    form.addEventListener("submit", (e) => {
      e.preventDefault();
      if (ok.disabled) return;
      answer = true;
      dlg.close();
    });
    cancel.addEventListener("click", () => dlg.close());
    dlg.addEventListener("close", () => {
      dlg.remove();
      resolve(answer);
    });
    document.body.appendChild(dlg);
    dlg.showModal();
    (input ?? cancel).focus();
  });
}

export function formatBytes(n: number): string {
  if (n < 1024) return `${n} B`;
  if (n < 1024 * 1024) return `${(n / 1024).toFixed(1)} KiB`;
  return `${(n / 1024 / 1024).toFixed(1)} MiB`;
}

export function errorText(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}
