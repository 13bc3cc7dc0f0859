// Failures said the way an operator needs them: what happened and what to
// do. A job's failure comes with a code from the server, which picks the
// wording; only a request that got no answer, which the server cannot name,
// is recognised by its text. The original text always stays available
// underneath, since it is what a developer asks for.
import { h } from "./dom";

// The page's own words, and the browser's, for a request that got no answer.
const NO_ANSWER = /The server cannot be reached|Failed to fetch|NetworkError/;

/** Why a job failed, as the server names it in the job's record ("end_code", "end_detail"). */
export interface FailureCode {
  code: string;
  detail: string;
}

const byCode: Record<string, (detail: string) => string> = {
  "not-executable": (p) => `The program ${p} may not be run: it is not marked executable. In the project directory on the server, run “chmod +x ${p}”, or build or deploy it again.`,
  missing: (p) => `The program ${p} is not in the project directory on the server. Build it or copy it there, then try again.`,
  "exec-format": (p) => `The program ${p} is not built for the server's processor, or the file is damaged. Build it again on the server.`,
  "not-on-path": (p) => `The program “${p}” is not installed on the server.`,
  "relative-path": (p) => `The program “${p}” was found only through a relative entry of the server's PATH, which the server does not run programs from. Give its path instead.`,
  "exit-status": (n) => `The program ended with exit status ${n}. Its last lines of output usually say why.`,
  killed: () => "The program was killed: by hand, or by the system when memory ran out.",
  signal: (s) => `The program was stopped by a signal (${s}).`,
};

/** The operator's wording for a failure the server named, or null when it is not one we know. */
export function explainCode(failure: FailureCode): string | null {
  return byCode[failure.code]?.(failure.detail) ?? null;
}

/** The operator's wording for a failure text, or null when it is not one we know. */
export function explain(raw: string): string | null {
  return NO_ANSWER.test(raw) ? "The server cannot be reached. Check that it is running; the page keeps trying and carries on when it answers." : null;
}

/** A failure as a block: the operator's wording, and the original text in a detail. */
export function problemView(raw: string, lead = "", failure?: FailureCode): HTMLElement {
  const said = failure ? explainCode(failure) : explain(raw);
  return h(
    "div",
    { class: "problem", "data-testid": "problem" },
    h("p", {}, lead, said ?? raw),
    said ? h("details", {}, h("summary", {}, "Details"), h("code", { class: "problem-raw" }, raw)) : null,
  );
}
