// Fields of JSON the server sent, read without taking their shape on trust:
// a field of the wrong type reads as nothing.

/** The value if it is a string, else "". */
export const str = (v: unknown): string => (typeof v === "string" ? v : "");

/** The value if it is a finite number, else null. */
export const num = (v: unknown): number | null => (typeof v === "number" && Number.isFinite(v) ? v : null);
