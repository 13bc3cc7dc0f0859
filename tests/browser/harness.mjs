// Shared fixture of the browser tests: a temporary project around the real
// server binary, with stub ssh and make, and a headless Chromium.
import { spawn } from "node:child_process";
import { chmodSync, copyFileSync, cpSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { after, before } from "node:test";
import { fileURLToPath } from "node:url";

export const root = join(dirname(fileURLToPath(import.meta.url)), "..", "..");
const { chromium } = createRequire(new URL("../../frontend/package.json", import.meta.url))("playwright-core");

export const BASE = "http://127.0.0.1:3334";
// The machine running these may be busy compiling; waits are on conditions
// and generous rather than tuned.
export const LONG = 60_000;

/** A JSON POST to the test server from its own origin, as the page sends one; no body when body is undefined. */
export const post = (path, body) =>
  fetch(`${BASE}${path}`, { method: "POST", headers: { "Content-Type": "application/json", Origin: BASE }, body: body === undefined ? undefined : JSON.stringify(body) });

// The start of every ssh stand-in (installed at bin/venv/bin/ssh of the
// project): $dir is the project, the call goes to ssh.log there, and $host
// is the board, from the destination after "--".
const sshCallee = `dir="$(dirname "$0")/../../.."
echo "$*" >> "$dir/ssh.log"
dest=""
prev=""
for a in "$@"; do
  if [ "$prev" = "--" ]; then dest="$a"; fi
  prev="$a"
done
host="\${dest#*@}"`;

// ssh stand-in. The host name picks the board's behaviour:
// *offline* cannot be reached, *standby* has no measurement running,
// *reboots* fails the next two probes after a reboot and then answers again,
// *silent* never answers an interrupt (a firewall that drops the packets).
// Every call is appended to ssh.log in the project.
const sshStub = `#!/bin/sh
${sshCallee}
down="$dir/rebooting-$host"
case "$host" in
  *offline*) echo "ssh: connect to host $host port 22: No route to host" >&2; exit 255 ;;
esac
if [ -s "$down" ]; then
  left=$(cat "$down")
  if [ "$left" -gt 1 ]; then echo $((left - 1)) > "$down"; else rm -f "$down"; fi
  echo "ssh: connect to host $host port 22: Connection refused" >&2; exit 255
fi
case "$*" in
  *killall*)
    case "$host" in
      *silent*) sleep 60; exit 0 ;;
      *standby*) echo "vantrel: no process found"; exit 1 ;;
    esac
    exit 0 ;;
  *reboot)
    case "$host" in *reboots*) echo 2 > "$down" ;; esac
    exit 0 ;;
esac
case "$host" in
  *standby*) echo __RP_VANTREL_STANDBY__; echo __RP_TX_IDLE__ ;;
  *) echo __RP_VANTREL_ACTIVE__; echo __RP_TX_ACTIVE__ ;;
esac
`;

// make stand-in for "make deploy RP_HOST_NAME=...": a few paced steps.
const makeStub = `#!/bin/sh
host=""
for a in "$@"; do case "$a" in RP_HOST_NAME=*) host="\${a#RP_HOST_NAME=}" ;; esac; done
echo "==> Deploying ./vantrel to root@$host"
sleep 0.3
echo "==> Copying ./vantrel"
sleep 0.3
echo "deploy: copy step warning" >&2
case "$host" in
  *offline*) echo "deploy: connecting to root@$host failed (exit status 255)" >&2; exit 2 ;;
esac
echo "==> Done: root@$host:vantrel/vantrel"
`;

/**
 * Starts the server in a fresh project directory.
 * files: { relative path: contents } written before start.
 */
export async function startServer({ password, files = {} } = {}) {
  const bin = process.env.WEBUI_SERVER_BIN;
  if (!bin) throw new Error("WEBUI_SERVER_BIN is not set (run through tests/browser/run)");
  const dir = mkdtempSync(join(tmpdir(), "webui-browser-"));
  const venvBin = join(dir, "bin", "venv", "bin");
  mkdirSync(venvBin, { recursive: true });
  copyFileSync(bin, join(dir, "bin", "webui-server"));
  chmodSync(join(dir, "bin", "webui-server"), 0o755);
  writeFileSync(join(venvBin, "ssh"), sshStub, { mode: 0o755 });
  writeFileSync(join(venvBin, "make"), makeStub, { mode: 0o755 });
  copyFileSync(join(root, "demo", "vantrel"), join(dir, "vantrel"));
  chmodSync(join(dir, "vantrel"), 0o755);
  cpSync(join(root, "webui", "static"), join(dir, "webui", "static"), { recursive: true });
  writeFileSync(join(dir, "VERSION"), "9.8.7-test\n");
  if (password !== undefined) writeFileSync(join(dir, ".env"), `AUTH_PASSWORD=${password}\n`);
  for (const [name, content] of Object.entries(files)) {
    mkdirSync(dirname(join(dir, name)), { recursive: true });
    writeFileSync(join(dir, name), content);
  }

  const server = { dir, proc: null, output: "" };
  server.start = async () => {
    // Its own process group, so that stopping it also ends the programs it started.
    const proc = spawn(join(dir, "bin", "webui-server"), [], { cwd: dir, detached: true, stdio: ["ignore", "pipe", "pipe"] });
    server.proc = proc;
    proc.stdout.on("data", (d) => (server.output += d));
    proc.stderr.on("data", (d) => (server.output += d));
    const exited = new Promise((resolve) => proc.on("exit", (code, sig) => resolve(`exited (${code ?? sig})`)));
    const deadline = Date.now() + LONG;
    for (;;) {
      const res = await fetch(`${BASE}/favicon.svg`, { redirect: "manual" }).catch(() => null);
      if (res) return;
      const gone = await Promise.race([exited, new Promise((r) => setTimeout(() => r(null), 100))]);
      if (gone) throw new Error(`server ${gone} before listening:\n${server.output}`);
      if (Date.now() > deadline) throw new Error(`server did not listen on 3334:\n${server.output}`);
    }
  };
  server.stop = async () => {
    const p = server.proc;
    if (!p || p.exitCode !== null || p.signalCode !== null) return;
    const gone = new Promise((r) => p.on("exit", r));
    try {
      process.kill(-p.pid, "SIGKILL");
    } catch {
      p.kill("SIGKILL");
    }
    await gone;
  };
  server.cleanup = async () => {
    await server.stop();
    // The server's exit does not wait for its children's: one killed with
    // it may still write into the project for a moment after.
    rmSync(dir, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
  };
  server.path = (name) => join(dir, name);
  server.read = (name) => readFileSync(join(dir, name), "utf8");
  server.exists = (name) => existsSync(join(dir, name));
  await server.start();
  return server;
}

/**
 * An ssh stand-in for board tests whose answer the test sets per host in the
 * project: state-HOST holds active, standby or offline (active when
 * missing), and a probe waits while hold-HOST exists. Each call is appended
 * to ssh.log, and each probe's end (time in ms and state) to ends-HOST.
 */
export const stateSshStub = `#!/bin/sh
${sshCallee}
while [ -e "$dir/hold-$host" ]; do sleep 0.01; done
state="$(cat "$dir/state-$host" 2>/dev/null || echo active)"
echo "$(date +%s%3N) $state" >> "$dir/ends-$host"
case "$state" in
  standby) echo __RP_VANTREL_STANDBY__; echo __RP_TX_IDLE__ ;;
  offline) echo "ssh: connect to host $host port 22: No route to host, and this board has been off the network since the rack was moved last week" >&2; exit 255 ;;
  *) echo __RP_VANTREL_ACTIVE__; echo __RP_TX_ACTIVE__ ;;
esac
`;

export const CHROMIUM = "/usr/bin/chromium";
/** Switches of every browser the tests start: nothing of its own on the network, no first-run pages. */
export const CHROMIUM_SWITCHES = [
  "--no-sandbox",
  "--disable-gpu",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
  "--no-first-run",
];

/** args: further Chromium switches (e.g. host resolver rules). */
export async function launchBrowser({ args = [] } = {}) {
  const profile = mkdtempSync(join(tmpdir(), "webui-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: [...CHROMIUM_SWITCHES, ...args],
    viewport: { width: 1280, height: 860 },
  });
  context.setDefaultTimeout(LONG);
  const close = async () => {
    await context.close();
    rmSync(profile, { recursive: true, force: true });
  };
  return { context, close };
}

/**
 * Before the tests of the enclosing describe: starts a server (options as for
 * startServer) and a browser and hands both to use, which may go on with its
 * own set-up; after them: closes the browser, then stops the server and
 * removes its project.
 */
export function serverAndBrowser(options, use) {
  let server;
  let browser;
  before(async () => {
    server = await startServer(options);
    browser = await launchBrowser();
    await use(server, browser);
  });
  after(async () => {
    await browser?.close();
    await server?.cleanup();
  });
}

/** Opens a page and fails the test on any script error in it. */
export async function openPage(context, path = "/") {
  const page = await context.newPage();
  page.errors = [];
  page.on("pageerror", (e) => page.errors.push(e.message));
  trackRequests(page);
  await page.goto(BASE + path);
  return page;
}

// The page keeps its event stream open for as long as it lives, so Playwright's
// "networkidle" never comes; `settled` waits for every other request instead.
const JOB_STREAM = /\/api\/(jobs\/)?events$/;

function trackRequests(page) {
  page.inFlight = new Set();
  page.lastRequestAt = Date.now();
  page.on("request", (r) => {
    if (JOB_STREAM.test(new URL(r.url()).pathname)) return;
    page.inFlight.add(r);
    page.lastRequestAt = Date.now();
  });
  const done = (r) => {
    if (page.inFlight.delete(r)) page.lastRequestAt = Date.now();
  };
  page.on("requestfinished", done);
  page.on("requestfailed", done);
}

/** Waits until the page (opened by openPage) has had no request under way, the event stream aside, for half a second. */
export async function settled(page) {
  await page.waitForLoadState("load");
  await until(() => page.inFlight.size === 0 && Date.now() - page.lastRequestAt >= 500, "no request under way");
}

// The README's pictures are refreshed only on request (make screenshots), so
// a test run never changes tracked files.
export async function screenshot(page, name) {
  const dir = process.env.UPDATE_SCREENSHOTS
    ? join(root, "docs", "screenshots")
    : join(tmpdir(), "webui-screenshots");
  mkdirSync(dir, { recursive: true });
  await page.screenshot({ path: join(dir, `${name}.png`), fullPage: true });
}

/** Polls fn until it returns a truthy value; the last error or value is reported on time-out. */
export async function until(fn, what, timeout = LONG) {
  const deadline = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      const v = await fn();
      if (v) return v;
      last = v;
    } catch (e) {
      last = e;
    }
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}; last: ${last instanceof Error ? last.message : JSON.stringify(last)}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

/** Waits until the locator's text matches; on time-out the error shows the text last seen. */
export async function textMatches(locator, re, timeout = LONG) {
  let text = "";
  try {
    await until(async () => re.test((text = (await locator.textContent({ timeout: 1000 })) ?? "")), `${locator} to match ${re}`, timeout);
  } catch (e) {
    e.message += `\ntext was: ${JSON.stringify(text.slice(-2000))}`;
    throw e;
  }
  return text;
}

/** Empties the Run view's argument editor, then types the arguments one per field. */
export async function setArgs(page, args) {
  while ((await page.getByTestId("arg-input").count()) > 0) {
    await page.getByRole("button", { name: /^Remove argument 1$/ }).click();
  }
  for (const a of args) {
    await page.getByTestId("add-arg").click();
    await page.getByTestId("arg-input").last().fill(a);
  }
}

const axePath = createRequire(new URL("../../frontend/package.json", import.meta.url)).resolve("axe-core/axe.min.js");

/** axe-core's findings on the page as it is now, one line each. */
export async function axeFindings(page) {
  await page.addScriptTag({ path: axePath });
  // The WCAG A and AA rules, and the check that a control's name holds its visible text.
  const result = await page.evaluate(() =>
    window.axe.run(document, {
      runOnly: { type: "tag", values: ["wcag2a", "wcag2aa", "wcag21a", "wcag21aa", "wcag22aa"] },
      rules: { "label-content-name-mismatch": { enabled: true } },
      resultTypes: ["violations"],
    }),
  );
  return result.violations.map((v) => `${v.id} (${v.impact}): ${v.nodes.map((n) => n.target.join(" ")).join(", ")}`);
}
