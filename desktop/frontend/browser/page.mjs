// What the browser test and the page-load figures share: the built files,
// the system's headless Chromium, and a page that loads the build from a
// made-up origin with the tray bridge mocked for one scenario.
import { readFileSync, readdirSync, statSync } from "node:fs";
import { extname, join } from "node:path";
import { chromium } from "playwright-core";

const here = new URL(".", import.meta.url).pathname;
export const origin = "http://tray.test";
const types = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".woff2": "font/woff2" };

// The files under `dir`, as paths from its top ("/index.html", "/assets/…").
export function listFiles(dir, prefix = "") {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    return statSync(path).isDirectory() ? listFiles(path, `${prefix}/${name}`) : [`${prefix}/${name}`];
  });
}

// Chromium is the system's (QM_CHROMIUM, else /usr/bin/chromium).
export function launchChromium() {
  return chromium.launch({
    executablePath: process.env.QM_CHROMIUM ?? "/usr/bin/chromium",
    args: process.getuid?.() === 0 ? ["--no-sandbox"] : [],
  });
}

// Serves `files` of `dist` to `page`; a file the scenario's `block` pattern
// matches, or one the build lacks, answers 404.
export async function serveBuild(page, dist, files, scenario = {}) {
  await page.route(`${origin}/**`, (route) => {
    const path = new URL(route.request().url()).pathname;
    const file = path === "/" ? "/index.html" : path;
    const blocked = scenario.block && new RegExp(scenario.block).test(file);
    if (blocked || !files.includes(file)) return route.fulfill({ status: 404, body: "" });
    return route.fulfill({ status: 200, contentType: types[extname(file)], body: readFileSync(join(dist, file)) });
  });
}

// The scenario and its stored keys, and the mocked tray bridge, before the page's own scripts.
export async function mockTray(page, scenario) {
  await page.addInitScript((value) => {
    window.__qmScenario = value;
    for (const [key, item] of Object.entries(value.storage ?? {})) localStorage.setItem(key, item);
  }, scenario);
  await page.addInitScript({ path: join(here, "bridge.js") });
}
