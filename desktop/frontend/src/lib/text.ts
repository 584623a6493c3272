// Cleaning of texts taken from command-line output before they are shown, and
// the recognition of a call that failed because the program is missing.

export function cleanDisplayText(value: string): string {
  // eslint-disable-next-line no-control-regex
  return value.replace(/[\u0000-\u001f\u007f]/g, " ").trim().slice(0, 1024);
}

const kProgramMissing = ["no such file", "not found", "os error 2", "failed to spawn", "program not found"];

export function errorMessage(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (typeof error === "string") return error;
  return String(error);
}

export function isProgramMissing(error: unknown): boolean {
  const text = errorMessage(error).toLowerCase();
  return kProgramMissing.some((needle) => text.includes(needle));
}

export function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

export function textOr(value: unknown, fallback = ""): string {
  return typeof value === "string" ? value : fallback;
}

export function cleanTextOr(value: unknown): string {
  return typeof value === "string" ? cleanDisplayText(value) : "";
}

export function parseJson(text: string): unknown {
  try {
    return JSON.parse(text) as unknown;
  } catch {
    return undefined;
  }
}

// A text shown as a sentence of its own: its first letter upper-cased and a
// full stop added unless it already ends as a sentence does.
export function asSentence(text: string): string {
  if (text === "") return text;
  const capital = text[0]!.toUpperCase() + text.slice(1);
  return /[.!?]$/.test(capital) ? capital : `${capital}.`;
}

// A command-line error line as the window shows it: each sentence that tells
// the user to run a terminal command ('quillmesh …') is left out, since the
// window offers the step itself, and the rest reads as a sentence.
export function windowErrorSentence(line: string): string {
  const kept = line
    .split(/(?<=[.!?])\s+/)
    .filter((sentence) => !/'quillmesh [^']*'/.test(sentence))
    .join(" ")
    .trim();
  return asSentence(kept);
}

// Non-empty lines of a text split at line feeds with an optional carriage return.
export function outputLines(text: string): string[] {
  return text.split(/\r?\n/).filter((line) => line.length > 0);
}

// A text without the service's internal identifiers (grant families,
// sessions), which mean nothing to the user: "the previous grant family
// grant_x1y2…" reads "the previous grant family".
export function withoutInternalIds(text: string): string {
  return text
    .replace(/\s*\b(?:grant|fam|family|sess|session)_[A-Za-z0-9_-]{6,}/g, "")
    .replace(/\s+([;,.])/g, "$1")
    .replace(/\s{2,}/g, " ")
    .trim();
}

// The first path a text names (an absolute or home-relative path), or empty.
export function namedPath(text: string): string {
  const match = /(?:^|[\s(])((?:~|\/)[^\s()'";,]*[^\s()'";,.])/.exec(text);
  return match ? match[1]! : "";
}
