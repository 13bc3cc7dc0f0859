// Builds the front end into webui/static, which the server serves at "/".
import { build } from "esbuild";
import { cpSync, mkdirSync, rmSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const out = join(here, "..", "webui", "static");

rmSync(out, { recursive: true, force: true });
mkdirSync(out, { recursive: true });
await build({
  entryPoints: { app: join(here, "src", "main.ts") },
  bundle: true,
  minify: true,
  sourcemap: "linked",
  format: "iife",
  target: ["chrome100", "firefox100", "safari15"],
  outdir: out,
  logLevel: "warning",
});
cpSync(join(here, "public"), out, { recursive: true });
