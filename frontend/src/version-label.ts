/**
 * The version badge's text for the server's version report: "v" before a
 * real version number, and plain words when there is none (no VERSION file
 * reads as "Unknown", possibly with a revision after it).
 */
export function versionLabel(reported: string): string {
  const text = reported.trim();
  const m = /^(.*?)\s*(\([^()]*\))?$/.exec(text);
  const version = (m?.[1] ?? text).trim();
  const revision = m?.[2] ? ` ${m[2]}` : "";
  if (version === "" || version.toLowerCase() === "unknown") return `version unknown${revision}`;
  return /^v\d/i.test(version) || !/^\d/.test(version) ? `${version}${revision}` : `v${version}${revision}`;
}
