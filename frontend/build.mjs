// Builds the front end into webui/static, which the server serves at "/".
import { build } from "esbuild";
import { copyFileSync, cpSync, mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const out = join(here, "..", "webui", "static");

rmSync(out, { recursive: true, force: true });
mkdirSync(out, { recursive: true });
await build({
  entryPoints: { app: join(here, "src", "main.ts") },
  bundle: true,
  minify: process.env.WEBUI_NO_MINIFY !== "1",
  sourcemap: "linked",
  format: "iife",
  target: ["chrome100", "firefox100", "safari15"],
  outdir: out,
  logLevel: "warning",
});
cpSync(join(here, "public"), out, { recursive: true });

// Inter, served by the panel itself under /fonts/, which the server opens
// without a login: the login page needs it before anyone has logged in, and
// a lab without internet must not wait on a public font service.
const fontSrc = join(here, "node_modules", "@fontsource", "inter");
const fontOut = join(out, "fonts");
mkdirSync(join(fontOut, "files"), { recursive: true });
let fontCss = "";
for (const weight of [400, 500, 600, 700]) fontCss += readFileSync(join(fontSrc, `${weight}.css`), "utf8");
for (const [, file] of fontCss.matchAll(/url\(\.\/files\/([^)]+)\)/g)) {
  copyFileSync(join(fontSrc, "files", file), join(fontOut, "files", file));
}
writeFileSync(join(fontOut, "inter.css"), fontCss);
