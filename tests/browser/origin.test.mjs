// Pages of other sites against the panel, in a real browser: a page served
// from another origin in this network namespace tries fetch() and a form post
// against the panel and is refused, a name that resolves here but is not the
// panel's is refused, and the panel's own front end keeps working from every
// address, and behind nginx configured as docs/operator.md shows.
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { launchBrowser, root, serverAndBrowser, startServer, textMatches, until } from "./harness.mjs";

// A second loopback address for the other site, and an address of the lab
// network: over plain HTTP to it the browser sends no Sec-Fetch-Site, so the
// Origin header is what decides there.
const EVIL = "http://127.0.0.2:8000";
const LAN = "10.253.0.1";
const devices = [{ host: "rp-bench.local", user: "root" }];

const evilPage = `<!doctype html><title>elsewhere</title>
<iframe name="sink"></iframe>
<form id="f" method="POST" enctype="text/plain" target="sink">
<input name='{"host":"rp-bench.local","user":"root","pad":"' value='"}'>
</form>
<script>
window.attack = async (panel) => {
  const simple = (path, body) =>
    fetch(panel + path, { method: "POST", mode: "no-cors", headers: { "Content-Type": "text/plain" }, body })
      .then(() => "sent", (e) => "failed: " + e);
  return [
    await simple("/api/run", JSON.stringify({ cmd: ["./vantrel"] })),
    await simple("/api/devices", "[]"),
    await simple("/api/devices/reboot", JSON.stringify({ host: "rp-bench.local", user: "root" })),
  ];
};
window.postForm = (panel, path) => {
  const f = document.getElementById("f");
  f.action = panel + path;
  f.submit();
};
</script>`;

async function waitForUrl(url) {
  await until(() => fetch(url).then((r) => r.ok, () => false), `${url} to answer`);
}

function spawnLogged(cmd, args, opts = {}) {
  const proc = spawn(cmd, args, { stdio: ["ignore", "pipe", "pipe"], ...opts });
  proc.output = "";
  proc.stdout.on("data", (d) => (proc.output += d));
  proc.stderr.on("data", (d) => (proc.output += d));
  return proc;
}

async function stop(proc) {
  if (!proc || proc.exitCode !== null || proc.signalCode !== null) return;
  const gone = new Promise((r) => proc.on("exit", r));
  proc.kill("SIGKILL");
  await gone;
}

// The proxy configuration exactly as the operator's guide gives it, inside a
// server block of a throw-away nginx.
function nginxConfig(dir, listen) {
  const guide = readFileSync(join(root, "docs", "operator.md"), "utf8");
  const block = guide.match(/```nginx\n([\s\S]*?)```/);
  assert.ok(block, "docs/operator.md holds an nginx block");
  const temp = ["client_body", "proxy", "fastcgi", "uwsgi", "scgi"].map((t) => `${t}_temp_path ${dir}/${t};`).join("\n");
  // One process: stopping it leaves no worker behind holding our pipes.
  return `master_process off;
pid ${dir}/nginx.pid;
error_log stderr;
daemon off;
events { worker_connections 128; }
http {
  access_log off;
  ${temp}
  server {
    ${listen.map((l) => `listen ${l};`).join("\n    ")}
    ${block[1]}
  }
}
`;
}

describe("Pages of other sites", () => {
  let server;
  let browser;
  let evil;
  let nginx;
  let scratch;
  const panelReplies = [];

  before(async () => {
    execFileSync("ip", ["addr", "replace", `${LAN}/32`, "dev", "lo"]);
    server = await startServer({
      files: {
        "devices.json": JSON.stringify(devices),
        vantrel: "#!/bin/sh\necho measuring\necho run >> runs.log\n",
        // nginx below, as the guide says to name it.
        ".env": "TRUSTED_PROXIES=127.0.0.1\n",
      },
    });
    scratch = mkdtempSync(join(tmpdir(), "webui-origin-"));
    mkdirSync(join(scratch, "site"));
    writeFileSync(join(scratch, "site", "evil.html"), evilPage);
    evil = spawnLogged("python3", ["-m", "http.server", "8000", "--bind", "127.0.0.2", "--directory", join(scratch, "site")]);
    await waitForUrl(`${EVIL}/evil.html`);
    browser = await launchBrowser({ args: ["--host-resolver-rules=MAP attacker.test 127.0.0.1"] });
    browser.context.on("response", (r) => {
      if (/:3334\/|:8080\//.test(r.url())) panelReplies.push({ url: r.url(), status: r.status(), request: r.request(), response: r });
    });
  });
  after(async () => {
    await browser?.close();
    await stop(evil);
    await stop(nginx);
    await server?.cleanup();
    if (scratch) rmSync(scratch, { recursive: true, force: true });
  });

  const sshLog = () => (server.exists("ssh.log") ? server.read("ssh.log") : "");
  const runs = () => (server.exists("runs.log") ? server.read("runs.log") : "");
  // What the attacks aim at: runs of ./vantrel, the board list, reboots.
  const state = () => ({ runs: runs(), devices: server.read("devices.json").length > 2 ? JSON.parse(server.read("devices.json")).map((d) => d.host) : [], reboots: sshLog().match(/reboot/g)?.length ?? 0 });

  // Every attack of the report, from the page of the other site.
  async function attack(panel) {
    const before = state();
    const page = await browser.context.newPage();
    await page.goto(`${EVIL}/evil.html`);
    const since = panelReplies.length;
    const sent = await page.evaluate((p) => window.attack(p), panel);
    assert.deepEqual(sent, ["sent", "sent", "sent"]);
    const formReply = page.waitForResponse((r) => r.url() === `${panel}/api/devices/reboot` && r.request().method() === "POST");
    await page.evaluate((p) => window.postForm(p, "/api/devices/reboot"), panel);
    await formReply;
    const replies = panelReplies.slice(since).filter((r) => r.request.method() === "POST");
    assert.equal(replies.length, 4, JSON.stringify(replies.map((r) => r.url)));
    for (const r of replies) {
      assert.equal(r.status, 403, r.url);
      r.body = await r.response.text().catch(() => "");
    }
    await page.close();
    assert.deepEqual(state(), before);
    return replies;
  }

  test("fetch and form posts from another site are refused, by Sec-Fetch-Site and by Origin", async () => {
    const local = await attack("http://127.0.0.1:3334");
    // Which header decided shows in the refusal's text (the browser keeps the
    // bodies of the no-cors fetches from us; the form's reply it shows).
    const shown = (replies) => replies.filter((r) => r.body !== "");
    assert.equal(shown(local).length, 1);
    for (const r of shown(local)) assert.match(r.body, /Cross-origin request refused: it comes from another site \(Sec-Fetch-Site: cross-site\)/, r.url);
    // On the lab address the browser names the origin only.
    const lan = await attack(`http://${LAN}:3334`);
    assert.equal(shown(lan).length, 1);
    for (const r of shown(lan)) assert.match(r.body, /Cross-origin request refused: Origin \\?"http:\/\/127\.0\.0\.2:8000\\?" does not match/, r.url);
    assert.equal(runs(), "");
    assert.deepEqual(state().devices, ["rp-bench.local"]);
  });

  test("a name that merely resolves here does not open the panel", async () => {
    const page = await browser.context.newPage();
    const reply = await page.goto("http://attacker.test:3334/");
    assert.equal(reply.status(), 403);
    assert.match(await page.textContent("body"), /attacker\.test.*ALLOWED_HOSTS/);
    await page.close();
  });

  // The panel's own pages: check a board, add one, run the program.
  async function useThePanel(base, host) {
    const page = await browser.context.newPage();
    const errors = [];
    page.on("pageerror", (e) => errors.push(e.message));
    await page.goto(`${base}/#/boards`);
    const row = (h) => page.locator(`[data-testid=board-row][data-host="${h}"]`);
    await row("rp-bench.local").getByTestId("check").click();
    await textMatches(row("rp-bench.local").locator("xpath=following-sibling::tr[1]"), /Check at .*active/);
    await page.getByTestId("add-board").click();
    await page.getByTestId("board-host").fill(host);
    await page.getByTestId("board-save").click();
    await until(() => JSON.parse(server.read("devices.json")).some((d) => d.host === host), `${host} stored`);

    await page.goto(`${base}/#/run`);
    while ((await page.getByTestId("arg-input").count()) > 0) {
      await page.getByRole("button", { name: /^Remove argument 1$/ }).click();
    }
    await page.getByTestId("run").click();
    const panel = page.locator(".console-panel:not([hidden])");
    await textMatches(panel.getByTestId("console-status"), /Finished successfully/);
    assert.match(await panel.getByTestId("console-output").textContent(), /measuring/);
    assert.deepEqual(errors, []);
    await page.close();
  }

  test("the panel's own front end works from every address it is opened at", async () => {
    await useThePanel("http://127.0.0.1:3334", "rp-a.local");
    await useThePanel("http://localhost:3334", "rp-b.local");
    await useThePanel(`http://${LAN}:3334`, "rp-c.local");
  });

  test("behind nginx as the operator's guide configures it", async (t) => {
    if (!existsSync("/usr/sbin/nginx")) {
      t.skip("nginx is not installed");
      return;
    }
    writeFileSync(join(scratch, "nginx.conf"), nginxConfig(scratch, ["127.0.0.3:8080", `${LAN}:8080`]));
    nginx = spawnLogged("/usr/sbin/nginx", ["-c", join(scratch, "nginx.conf"), "-p", scratch, "-e", "stderr"]);
    await waitForUrl("http://127.0.0.3:8080/favicon.svg").catch((e) => {
      throw new Error(`${e.message}\nnginx:\n${nginx.output}`);
    });
    // The proxy passes a Host without the port: the name is this machine's
    // own (an IP literal here, or panel.test through ALLOWED_HOSTS).
    await useThePanel("http://127.0.0.3:8080", "rp-d.local");
    await useThePanel(`http://${LAN}:8080`, "rp-e.local");
    await attack("http://127.0.0.3:8080");
    await attack(`http://${LAN}:8080`);
    assert.doesNotMatch(sshLog(), /reboot/);
  });
});

describe("Login page under a guesser", () => {
  let server;
  let browser;
  serverAndBrowser({ password: "right" }, (s, b) => {
    server = s;
    browser = b;
  });

  test("after ten wrong passwords the page shows the lockout, the right one included", async () => {
    const page = await browser.context.newPage();
    await page.goto("http://127.0.0.1:3334/login");
    const error = page.locator("#error-msg");
    for (let i = 0; i < 10; i++) {
      await page.fill("#password", `wrong-${i}`);
      await page.click("#btn-login");
      await textMatches(error, i === 0 ? /^Invalid password$/ : new RegExp(`^Invalid password \\(attempt ${i + 1}\\)$`));
      await until(async () => !(await page.locator("#btn-login").isDisabled()), "button enabled");
    }
    await page.fill("#password", "right");
    await page.click("#btn-login");
    await textMatches(error, /^Too many failed logins; try again in about 10 minutes$/);
    assert.equal(new URL(page.url()).pathname, "/login");
    assert.match(server.output, /Failed login from 127\.0\.0\.1/);
    await page.close();
  });
});
