// Formats every message of the tray's Fluent resource with @fluent/bundle,
// the reference implementation, and prints the results as JSON: one object
// per case with the message id, the arguments and the text (null when the
// bundle reports an error). Usage: node fluent_oracle.mjs <resource.ftl> <node_modules dir>
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import path from "node:path";

const [resourcePath, modulesDir] = process.argv.slice(2);
const require = createRequire(path.join(modulesDir, "noop.js"));
const { FluentBundle, FluentResource } = require("@fluent/bundle");

const bundle = new FluentBundle(["en-US"], { useIsolating: false });
const errors = bundle.addResource(new FluentResource(readFileSync(resourcePath, "utf8")));
if (errors.length > 0) throw new Error(`resource errors: ${errors}`);

const ids = [...bundle._messages.keys()];
const cases = [];
for (const id of ids) {
  if (id === "mixed-attention-review") {
    for (const items of [0, 1, 2]) {
      for (const threads of [0, 1, 2]) cases.push({ id, args: { items, threads } });
    }
    cases.push({ id, args: { items: 1 } });
    continue;
  }
  for (const count of [0, 1, 2, 17]) {
    cases.push({ id, args: { count, workspace: "Acme & Co", reason: "timed out" } });
  }
  cases.push({ id, args: { count: 3 } });
  cases.push({ id, args: {} });
}
cases.push({ id: "no-such-message", args: { count: 1 } });

const results = cases.map(({ id, args }) => {
  const message = bundle.getMessage(id);
  if (!message || !message.value) return { id, args, text: null };
  const errs = [];
  const text = bundle.formatPattern(message.value, args, errs);
  return { id, args, text: errs.length > 0 ? null : text };
});
process.stdout.write(JSON.stringify({ ids, results }, null, 1) + "\n");
