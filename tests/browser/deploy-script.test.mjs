// scripts/deploy, as "make deploy" runs it, with ssh and scp stand-ins on PATH.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { copyFileSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterEach, beforeEach, describe, test } from "node:test";
import { root } from "./harness.mjs";

describe("deploy script", () => {
  let dir;
  beforeEach(() => {
    dir = mkdtempSync(join(tmpdir(), "webui-deploy-"));
    mkdirSync(join(dir, "stubs"));
    mkdirSync(join(dir, "scripts"));
    mkdirSync(join(dir, "demo"));
    copyFileSync(join(root, "scripts", "deploy"), join(dir, "scripts", "deploy"));
    copyFileSync(join(root, "demo", "vantrel"), join(dir, "demo", "vantrel"));
    // Each stand-in logs its arguments; FAIL_ON picks a call that fails.
    for (const tool of ["ssh", "scp"]) {
      writeFileSync(
        join(dir, "stubs", tool),
        `#!/bin/sh\necho "${tool} $*" >> "${dir}/calls.log"\ncase "${tool} $*" in *"$FAIL_ON"*) [ -n "$FAIL_ON" ] && { echo "${tool}: Permission denied (publickey)." >&2; exit 255; } ;; esac\nexit 0\n`,
        { mode: 0o755 },
      );
    }
  });
  afterEach(() => rmSync(dir, { recursive: true, force: true }));

  const deploy = (args, failOn = "") =>
    spawnSync("bash", ["scripts/deploy", ...args], {
      cwd: dir,
      encoding: "utf8",
      env: { ...process.env, PATH: `${join(dir, "stubs")}:${process.env.PATH}`, FAIL_ON: failOn },
    });
  const calls = () => readFileSync(join(dir, "calls.log"), "utf8").trim().split("\n");

  test("copies the project's program and installs it in one step, printing each step", () => {
    writeFileSync(join(dir, "vantrel"), "#!/bin/sh\necho mine\n");
    const r = deploy(["rp-1.local", "admin"]);
    assert.equal(r.status, 0, r.stderr);
    assert.match(r.stdout, /==> Deploying \.\/vantrel to admin@rp-1\.local/);
    assert.match(r.stdout, /==> Done/);
    const log = calls();
    assert.ok(log.some((c) => /^scp .*-q \.\/vantrel admin@rp-1\.local:vantrel\/vantrel\.new$/.test(c)), log.join("\n"));
    assert.match(log.at(-1), /^ssh .*-- admin@rp-1\.local chmod 755 vantrel\/vantrel\.new && mv -f vantrel\/vantrel\.new vantrel\/vantrel$/);
    assert.ok(log.every((c) => c.includes("BatchMode=yes")), "never waits for a prompt");
  });

  test("falls back to the demo program and to the user root", () => {
    const r = deploy(["rp-2.local"]);
    assert.equal(r.status, 0, r.stderr);
    assert.match(r.stdout, /demo\/vantrel/);
    assert.ok(calls().some((c) => c.startsWith("scp") && c.includes("demo/vantrel root@rp-2.local:")));
  });

  test("without a user, takes the board's user from devices.json", () => {
    writeFileSync(
      join(dir, "devices.json"),
      JSON.stringify([{ host: "rp-9.local", user: "root" }, { host: "rp-2.local", user: "pi" }, { host: "rp-bad.local", user: "x;reboot" }]),
    );
    const cases = [
      [["rp-2.local"], /demo\/vantrel pi@rp-2\.local:/, /Using the SSH user pi that devices.json gives/],
      [["rp-2.local", "admin"], /demo\/vantrel admin@rp-2\.local:/, /^(?!.*devices\.json)/s],
      [["rp-unlisted.local"], /demo\/vantrel root@rp-unlisted\.local:/, /^(?!.*devices\.json)/s],
    ];
    for (const [args, copied, said] of cases) {
      rmSync(join(dir, "calls.log"), { force: true });
      const r = deploy(args);
      assert.equal(r.status, 0, r.stderr);
      assert.ok(calls().some((c) => c.startsWith("scp") && copied.test(c)), `${args}: ${calls().join("\n")}`);
      assert.match(r.stdout, said);
    }
    const bad = deploy(["rp-bad.local"]);
    assert.equal(bad.status, 2);
    assert.match(bad.stderr, /not a plain login name/);
  });

  const failures = [
    ["no board", [], "", 2, /no board given/],
    ["board unreachable", ["rp-3.local"], "true", 1, /connecting to root@rp-3\.local failed \(exit status 255\)/],
    ["copy refused", ["rp-3.local"], "scp", 1, /copying demo\/vantrel failed/],
  ];
  for (const [name, args, failOn, status, message] of failures) {
    test(`fails clearly: ${name}`, () => {
      const r = deploy(args, failOn);
      assert.equal(r.status, status);
      assert.match(r.stderr, message);
    });
  }
});
