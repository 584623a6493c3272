#!/usr/bin/env node
// Checks the direction of the front end's imports:
//
//   shell, messages  the page's side of the bridge and the message texts
//   lib              command wrappers, parsers, texts: never the state or the screens
//   state            the state record and its actions: never the screens
//   ui               the screens
//   src/*.ts(x)      the entry points (boot, render), which may import anything
//
// A module imports only its own folder and the folders listed before it, and
// no chain of imports, type-only ones included, comes back to where it
// started. A source in a folder missing from the list fails as well, so a new
// folder joins the order when it lands.
//
//   node tools/check-imports.mjs [SRC]   (SRC defaults to the project's src/)
import { existsSync, readdirSync, readFileSync, statSync } from "node:fs";
import { dirname, extname, join, relative, resolve, sep } from "node:path";
import { fileURLToPath } from "node:url";

const kOrder = [["shell", "messages"], ["lib"], ["state"], ["ui"]];
const kEntryRank = kOrder.length;
const kSourceExtensions = [".ts", ".tsx", ".js", ".mjs", ".jsx"];

function rankOf(path) {
  const parts = path.split("/");
  if (parts.length === 1) return kEntryRank;
  const index = kOrder.findIndex((folders) => folders.includes(parts[0]));
  return index === -1 ? null : index;
}

function listSources(root, dir = root) {
  const found = [];
  for (const name of readdirSync(dir).sort()) {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) found.push(...listSources(root, path));
    else if (kSourceExtensions.includes(extname(name)) && !name.endsWith(".d.ts")) {
      found.push(relative(root, path).split(sep).join("/"));
    }
  }
  return found;
}

// The specifiers a source imports: static imports and re-exports (type-only
// ones too), side-effect imports and dynamic imports.
function specifiers(text) {
  const found = [];
  const patterns = [
    /^\s*(?:import|export)\b[^;]*?\bfrom\s*["']([^"']+)["']/gms,
    /^\s*import\s*["']([^"']+)["']/gm,
    /\bimport\s*\(\s*["']([^"']+)["']\s*\)/g,
  ];
  for (const pattern of patterns) {
    for (const match of text.matchAll(pattern)) found.push(match[1]);
  }
  return found;
}

// The source a specifier names, relative to the root, or null for a package
// or a file that is not a source (style sheets, message texts).
function target(root, from, specifier, sources) {
  const bare = specifier.split("?")[0];
  let base;
  if (bare.startsWith("@/")) base = join(root, bare.slice(2));
  else if (bare.startsWith(".")) base = resolve(root, dirname(from), bare);
  else return null;
  const candidates = [base, ...kSourceExtensions.map((ext) => base + ext), ...kSourceExtensions.map((ext) => join(base, "index" + ext))];
  for (const candidate of candidates) {
    const rel = relative(root, candidate).split(sep).join("/");
    if (sources.has(rel)) return rel;
  }
  return null;
}

// Each circle once, as the chain of modules that closes it.
function circles(graph) {
  const found = [];
  const index = new Map();
  const low = new Map();
  const stack = [];
  const onStack = new Set();
  let next = 0;
  const visit = (node) => {
    index.set(node, next);
    low.set(node, next);
    next += 1;
    stack.push(node);
    onStack.add(node);
    for (const to of graph.get(node)) {
      if (!index.has(to)) {
        visit(to);
        low.set(node, Math.min(low.get(node), low.get(to)));
      } else if (onStack.has(to)) low.set(node, Math.min(low.get(node), index.get(to)));
    }
    if (low.get(node) !== index.get(node)) return;
    const component = new Set();
    for (;;) {
      const member = stack.pop();
      onStack.delete(member);
      component.add(member);
      if (member === node) break;
    }
    if (component.size > 1 || graph.get(node).has(node)) found.push(chain(graph, component));
  };
  for (const node of [...graph.keys()].sort()) if (!index.has(node)) visit(node);
  return found;
}

// A shortest chain through the component from its first module back to it.
function chain(graph, component) {
  const start = [...component].sort()[0];
  const previous = new Map([[start, null]]);
  const queue = [start];
  while (queue.length > 0) {
    const node = queue.shift();
    for (const to of [...graph.get(node)].sort()) {
      if (!component.has(to)) continue;
      if (to === start) {
        const path = [start];
        for (let at = node; at !== start; at = previous.get(at)) path.splice(1, 0, at);
        return [...path, start];
      }
      if (!previous.has(to)) {
        previous.set(to, node);
        queue.push(to);
      }
    }
  }
  return [start, start];
}

export function checkImports(root) {
  const faults = [];
  const list = listSources(root);
  const sources = new Set(list);
  const graph = new Map(list.map((file) => [file, new Set()]));
  for (const file of list) {
    const own = rankOf(file);
    if (own === null) {
      faults.push(`${file}: its folder is not in the order of the imports`);
      continue;
    }
    for (const specifier of specifiers(readFileSync(join(root, file), "utf8"))) {
      const to = target(root, file, specifier, sources);
      if (to === null) continue;
      graph.get(file).add(to);
      const rank = rankOf(to);
      if (rank !== null && rank > own) faults.push(`${file}: imports ${to}, which lies above it`);
    }
  }
  for (const circle of circles(graph)) faults.push(`import circle: ${circle.join(" -> ")}`);
  return faults;
}

if (process.argv[1] && resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const root = resolve(process.argv[2] ?? join(dirname(fileURLToPath(import.meta.url)), "..", "src"));
  if (!existsSync(root)) {
    console.error(`check-imports: error: ${root} does not exist`);
    process.exit(2);
  }
  const faults = checkImports(root);
  for (const fault of faults) console.error(`check-imports: ${fault}`);
  if (faults.length > 0) {
    console.error("check-imports: error: the imports above break the order lib -> state -> ui.");
    process.exit(1);
  }
}
