// Figures, never a pass or fail: page load to first contentful paint and to
// the connect screen in headless Chromium, against a bare page loaded the same
// way in the same run, and the Brotli-compressed size of each built file.
//
//   node browser/bench.mjs [dist directory] [loads]
import { readFileSync } from "node:fs";
import { join, resolve } from "node:path";
import { brotliCompressSync, constants } from "node:zlib";
import { launchChromium, listFiles, mockTray, origin, serveBuild } from "./page.mjs";
import { scenarios } from "./scenarios.mjs";

const here = new URL(".", import.meta.url).pathname;
const dist = resolve(process.argv[2] ?? join(here, "../dist"));
const loads = Number(process.argv[3] ?? 15);
const bare = "<!doctype html><html><body><p>Quillmesh</p></body></html>";

const files = listFiles(dist).sort();
let total = 0;
for (const file of files) {
  const bytes = readFileSync(join(dist, file));
  const size = brotliCompressSync(bytes, { params: { [constants.BROTLI_PARAM_QUALITY]: 11 } }).length;
  total += size;
  console.log(`size: ${file.replace(/-[\w-]{8}(?=\.[a-z0-9]+$)/, "-*")} ${(bytes.length / 1024).toFixed(1)} KiB, ${(size / 1024).toFixed(1)} KiB compressed`);
}
console.log(`size: all ${files.length} files ${(total / 1024).toFixed(1)} KiB compressed`);

const scenario = scenarios.find((item) => item.name === "connect");
const browser = await launchChromium();
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
try {
  const figures = { bare: [], paint: [], connect: [] };
  for (let i = 0; i < loads; i++) {
    for (const kind of ["bare", "page"]) {
      const context = await browser.newContext();
      const page = await context.newPage();
      if (kind === "bare") {
        await page.route(`${origin}/**`, (route) => route.fulfill({ status: 200, contentType: "text/html", body: bare }));
      } else {
        await serveBuild(page, dist, files);
        await mockTray(page, scenario);
      }
      await page.goto(`${origin}/`);
      if (kind === "page") {
        await page.getByText("Connect Quillmesh").waitFor();
        figures.connect.push(await page.evaluate(() => performance.now()));
      }
      await page.waitForFunction(() => performance.getEntriesByName("first-contentful-paint").length > 0);
      const paint = await page.evaluate(() => performance.getEntriesByName("first-contentful-paint")[0].startTime);
      (kind === "bare" ? figures.bare : figures.paint).push(paint);
      await context.close();
    }
  }
  console.log(`load: bare page first contentful paint, median ${median(figures.bare).toFixed(0)} ms of ${loads}`);
  console.log(`load: front end first contentful paint, median ${median(figures.paint).toFixed(0)} ms of ${loads}`);
  console.log(`load: front end connect screen shown by, median ${median(figures.connect).toFixed(0)} ms of ${loads}`);
} finally {
  await browser.close();
}
