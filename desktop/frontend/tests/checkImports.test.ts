// @vitest-environment node
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { afterEach, describe, expect, it } from "vitest";

const kScript = join(__dirname, "..", "tools", "check-imports.mjs");
const kSrc = join(__dirname, "..", "src");

function run(src: string): { code: number; output: string } {
  try {
    execFileSync(process.execPath, [kScript, src], { encoding: "utf8", stdio: "pipe" });
    return { code: 0, output: "" };
  } catch (error) {
    const failed = error as { status: number; stderr: string };
    return { code: failed.status, output: failed.stderr };
  }
}

// A small tree in the shape of src/: the wrappers, the state record, a screen, the entry.
const kBase: Record<string, string> = {
  "shell/shell.ts": "export const shell = () => 1;\n",
  "lib/text.ts": 'import { shell } from "../shell/shell";\nexport const text = () => shell();\n',
  "lib/commands.ts": 'import { text } from "./text";\nexport const run = () => text();\n',
  "state/store.ts": 'import { run } from "../lib/commands";\nexport const state = { run };\n',
  "state/poll.ts": 'import { state } from "./store";\nexport const poll = () => state;\n',
  "ui/App.tsx": 'import { poll } from "../state/poll";\nexport const App = () => poll();\n',
  "render.tsx": 'import "./styles.css";\nimport { App } from "./ui/App";\nexport const render = () => App();\n',
  "boot.ts": 'void import("./render");\n',
};

let roots: string[] = [];
afterEach(() => {
  for (const root of roots) rmSync(root, { recursive: true, force: true });
  roots = [];
});

function tree(change: Record<string, string>): string {
  const root = mkdtempSync(join(tmpdir(), "check-imports-"));
  roots.push(root);
  for (const [file, text] of Object.entries({ ...kBase, ...change })) {
    mkdirSync(dirname(join(root, file)), { recursive: true });
    writeFileSync(join(root, file), text);
  }
  return root;
}

describe("the import order check", () => {
  it("passes the front end's own sources and a tree that keeps the order", () => {
    expect(run(kSrc)).toEqual({ code: 0, output: "" });
    expect(run(tree({}))).toEqual({ code: 0, output: "" });
  });

  const cases: { name: string; change: Record<string, string>; fault: string }[] = [
    {
      name: "a wrapper that reads the state record",
      change: { "lib/commands.ts": 'import { state } from "../state/store";\nexport const run = () => state;\n' },
      fault: "lib/commands.ts: imports state/store.ts, which lies above it",
    },
    {
      name: "a type-only import of the state in lib",
      change: { "lib/text.ts": 'import type { State } from "../state/store";\nexport type T = State;\n' },
      fault: "lib/text.ts: imports state/store.ts, which lies above it",
    },
    {
      name: "a state module that imports a screen",
      change: { "state/poll.ts": 'import { App } from "../ui/App";\nexport const poll = () => App;\n' },
      fault: "state/poll.ts: imports ui/App.tsx, which lies above it",
    },
    {
      name: "a circle inside the state, closed by a type-only import",
      change: { "state/store.ts": 'import type { poll } from "./poll";\nexport const state = {} as typeof poll;\n' },
      fault: "import circle: state/poll.ts -> state/store.ts -> state/poll.ts",
    },
    {
      name: "a circle through a re-export",
      change: { "lib/text.ts": 'export { run } from "./commands";\nexport const text = () => 1;\n' },
      fault: "import circle: lib/commands.ts -> lib/text.ts -> lib/commands.ts",
    },
    {
      name: "a source in a folder outside the order",
      change: { "extra/thing.ts": "export const thing = 1;\n" },
      fault: "extra/thing.ts: its folder is not in the order of the imports",
    },
  ];
  it.each(cases)("fails $name", ({ change, fault }) => {
    const result = run(tree(change));
    expect(result.code).toBe(1);
    expect(result.output).toContain(`check-imports: ${fault}\n`);
  });
});
