import { getAuthState, logout } from "./api";
import { h } from "./dom";

/** The header's Log out button; it appears only when a password protects the panel. */
export function logoutButton(): HTMLButtonElement {
  const btn = h("button", { type: "button", class: "btn small logout", hidden: true, "data-testid": "logout" }, "Log out");
  btn.addEventListener("click", () => {
    btn.disabled = true;
    void logout()
      .catch(() => undefined)
      .finally(() => window.location.assign("/login"));
  });
  getAuthState()
    .then((s) => {
      btn.hidden = !s.password_set;
    })
    .catch(() => undefined);
  return btn;
}
