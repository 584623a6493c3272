// Loads the built page in headless Chromium with the tray bridge mocked, once
// per scenario: checks what each start-up screen shows and that the window
// takes the tray, saves a screenshot of each, and prints page-load figures.
//
//   node browser/run.mjs [dist directory] [screenshot directory]
// Chromium is the system's (QM_CHROMIUM, else /usr/bin/chromium).
import { readFileSync, mkdirSync } from "node:fs";
import { join, resolve } from "node:path";
import { brotliCompressSync } from "node:zlib";
import { launchChromium, listFiles, mockTray, origin, serveBuild } from "./page.mjs";
import { scenarios } from "./scenarios.mjs";

const here = new URL(".", import.meta.url).pathname;
const dist = resolve(process.argv[2] ?? join(here, "../dist"));
const shots = resolve(process.argv[3] ?? join(here, "../test-results"));

let failures = 0;
let passes = 0;
function check(name, condition, detail = "") {
  if (condition) {
    passes++;
  } else {
    failures++;
    console.error(`FAIL ${name}${detail ? `: ${detail}` : ""}`);
  }
}


// The build holds the page, one style sheet, the boot and application
// scripts and two fonts, under their hashed names.
const files = listFiles(dist).sort();
const patterns = [
  /^\/assets\/geist-latin-[\w-]+\.woff2$/,
  /^\/assets\/geist-mono-latin-[\w-]+\.woff2$/,
  /^\/assets\/index-[\w-]+\.css$/,
  /^\/assets\/index-[\w-]+\.js$/,
  /^\/assets\/render-[\w-]+\.js$/,
  /^\/index\.html$/,
];
check("six files", files.length === 6, files.join(", "));
for (const pattern of patterns) check(`a file like ${pattern}`, files.some((file) => pattern.test(file)));
const compressed = files.reduce((sum, file) => sum + brotliCompressSync(readFileSync(join(dist, file))).length, 0);

mkdirSync(shots, { recursive: true });
const browser = await launchChromium();
const paints = [];
try {
  for (const scenario of scenarios) {
    const context = await browser.newContext({ viewport: { width: 900, height: 620 } });
    const page = await context.newPage();
    const errors = [];
    page.on("pageerror", (error) => errors.push(error.message));
    page.on("console", (message) => {
      if (message.type() === "error" && !scenario.block) errors.push(message.text());
    });
    await serveBuild(page, dist, files, scenario);
    await mockTray(page, scenario);
    await page.goto(`${origin}/`);
    try {
      await page.getByText(scenario.expect[0], { exact: false }).first().waitFor({ timeout: 45000 });
    } catch {
      check(`${scenario.name}: shows "${scenario.expect[0]}"`, false, await page.locator("body").innerText());
      await page.screenshot({ path: join(shots, `${scenario.name}.png`) });
      await context.close();
      continue;
    }
    for (const text of scenario.expect) {
      check(`${scenario.name}: shows "${text}"`, (await page.getByText(text, { exact: false }).count()) > 0);
    }
    for (const text of scenario.absent ?? []) {
      check(`${scenario.name}: does not show "${text}"`, (await page.getByText(text, { exact: true }).count()) === 0);
    }
    const calls = await page.evaluate(() => window.__qmCalls.map((call) => call.cmd));
    if (scenario.claims !== false) {
      await page.waitForFunction(() => window.__qmCalls.some((call) => call.cmd === "plugin:tray|new"), null, {
        timeout: 45000,
      });
      check(`${scenario.name}: claims the tray`, calls.includes("tray_renderer_ready"));
    }
    check(`${scenario.name}: no page errors`, errors.length === 0, errors.join(" | "));
    const paint = await page.evaluate(
      () => performance.getEntriesByName("first-contentful-paint")[0]?.startTime ?? null,
    );
    if (paint !== null) paints.push(paint);
    await page.screenshot({ path: join(shots, `${scenario.name}.png`) });
    for (const step of scenario.steps ?? []) {
      // A step is a click, or an event the tray sends the page.
      if (step.emit) {
        await page.evaluate(([name, detail]) => window.dispatchEvent(new CustomEvent(name, { detail })), [
          "quillmesh-event",
          step.emit,
        ]);
      } else {
        await page.getByRole(step.role ?? "button", { name: step.click, exact: step.exact ?? true }).first().click();
      }
      try {
        await page.getByText(step.expect[0], { exact: false }).first().waitFor({ timeout: 45000 });
      } catch {
        check(`${step.shot}: shows "${step.expect[0]}"`, false, await page.locator("body").innerText());
      }
      for (const text of step.expect) {
        check(`${step.shot}: shows "${text}"`, (await page.getByText(text, { exact: false }).count()) > 0);
      }
      // What a step opens is on screen without the user scrolling to it.
      for (const text of step.inView ?? []) {
        const box = await page.getByText(text, { exact: false }).first().boundingBox();
        const height = page.viewportSize()?.height ?? 0;
        check(`${step.shot}: "${text}" is in view`, box !== null && box.y >= 0 && box.y + box.height <= height, JSON.stringify(box));
      }
      await page.screenshot({ path: join(shots, `${step.shot}.png`) });
      // A long screen is also shot scrolled to the text `reveal`.
      if (step.reveal) {
        await page.getByText(step.reveal, { exact: false }).first().scrollIntoViewIfNeeded();
        await page.screenshot({ path: join(shots, `${step.shot}-end.png`) });
      }
    }
    check(`${scenario.name}: no page errors after its steps`, errors.length === 0, errors.join(" | "));
    await context.close();
  }
} finally {
  await browser.close();
}

paints.sort((a, b) => a - b);
const median = paints.length ? paints[Math.floor(paints.length / 2)] : NaN;
console.log(`front end: ${files.length} files, ${(compressed / 1024).toFixed(1)} KiB Brotli-compressed together`);
console.log(`front end: first contentful paint in headless Chromium, median ${median.toFixed(0)} ms of ${paints.length} loads`);
console.log(`front end: screenshots in ${shots}`);
console.log(`browser: ${passes} passed, ${failures} failed`);
process.exit(failures === 0 ? 0 : 1);
