import "uplot/dist/uPlot.min.css";
import "./style.css";
import { getVersion } from "./api";
import { Consoles } from "./console";
import { errorText, h } from "./dom";
import { logoutButton } from "./logout";
import { activityView } from "./views/activity";
import { boardsView } from "./views/boards";
import { configView } from "./views/config";
import { dataView } from "./views/data";
import { versionLabel } from "./version-label";
import { runView } from "./views/run";
import { uploadView } from "./views/upload";

interface View {
  el: HTMLElement;
  show?(): void;
  hide?(): void;
  /** Shows one thing inside the view: what follows the view's name in "#/name/...". */
  reveal?(rest: string): void;
}

const routes = ["run", "boards", "config", "data", "upload", "activity"] as const;
type Route = (typeof routes)[number];
const titles: Record<Route, string> = { run: "Run", boards: "Boards", config: "Configuration", data: "Data", upload: "Upload", activity: "Activity" };

function start(): void {
  const consoles = new Consoles();
  const navigate = (r: string) => {
    window.location.hash = `#/${r}`;
  };
  const run = runView(consoles);
  const views: Record<Route, View> = {
    run,
    boards: boardsView(consoles, navigate),
    config: configView(),
    data: dataView(),
    upload: uploadView(),
    // The question comes in the Run view, where the job's console opens.
    activity: activityView((a) => {
      navigate("run");
      void run.again(a);
    }),
  };

  const version = h("span", { class: "version", "data-testid": "version", title: "Version of the panel" }, "…");
  // On a phone the long title gives way to a short one, so that every link
  // fits beside Log out; the full title stays the link's name.
  const shortTitles: Partial<Record<Route, string>> = { config: "Config" };
  const links = routes.map((r) => {
    const short = shortTitles[r];
    return short
      ? h("a", { href: `#/${r}`, class: "nav-link", "data-route": r }, h("span", { class: "nav-long" }, titles[r]), h("span", { class: "nav-short", "aria-hidden": "true" }, short))
      : h("a", { href: `#/${r}`, class: "nav-link", "data-route": r }, titles[r]);
  });
  const main = h("main", { id: "main", tabindex: "-1" });
  const header = h(
    "header",
    { class: "topbar" },
    h("a", { class: "skip", href: "#main" }, "Skip to content"),
    h("div", { class: "brand" }, h("img", { src: "/favicon.svg", alt: "", width: 24, height: 24 }), h("h1", {}, "Vantrel Web UI")),
    h("nav", { "aria-label": "Main" }, ...links),
    h("span", { class: "spacer" }),
    version,
    logoutButton(),
  );
  document.body.append(h("div", { class: "background-anim", "aria-hidden": "true" }), header, main);
  for (const v of Object.values(views)) {
    v.el.hidden = true;
    main.appendChild(v.el);
  }
  main.querySelector<HTMLElement>(".skip")?.remove();
  header.querySelector<HTMLAnchorElement>(".skip")?.addEventListener("click", (e) => {
    e.preventDefault();
    main.focus();
  });

  let current: Route | null = null;
  function route(): void {
    const path = window.location.hash.replace(/^#\/?/, "");
    const slash = path.indexOf("/");
    const name = slash < 0 ? path : path.slice(0, slash);
    const rest = slash < 0 ? "" : decodeSafely(path.slice(slash + 1));
    const next: Route = (routes as readonly string[]).includes(name) ? (name as Route) : "run";
    if (next === current) {
      if (rest !== "") views[next].reveal?.(rest);
      return;
    }
    if (current) {
      views[current].hide?.();
      views[current].el.hidden = true;
    }
    current = next;
    views[next].el.hidden = false;
    views[next].show?.();
    if (rest !== "") views[next].reveal?.(rest);
    for (const a of links) {
      if (a.dataset.route === next) a.setAttribute("aria-current", "page");
      else a.removeAttribute("aria-current");
    }
    document.title = `${titles[next]} - Vantrel Web UI`;
  }
  window.addEventListener("hashchange", route);
  route();

  // A file dropped outside the upload area would make the browser leave the panel.
  window.addEventListener("dragover", (e) => e.preventDefault());
  window.addEventListener("drop", (e) => e.preventDefault());

  getVersion()
    .then((v) => {
      version.textContent = versionLabel(v);
      version.title = `Version of the panel, as the server reports it: ${v === "" ? "(empty)" : v}`;
    })
    .catch((e: unknown) => {
      version.textContent = "version unavailable";
      version.title = errorText(e);
    });
}

function decodeSafely(s: string): string {
  try {
    return decodeURIComponent(s);
  } catch {
    return s;
  }
}

start();
