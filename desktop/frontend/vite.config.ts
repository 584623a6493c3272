import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";

// The tray embeds exactly six files: the page, one style sheet, the boot
// script, the application script it loads on demand and the two web fonts.
// Nothing is inlined and no preload helper is emitted, so the boot script's
// only import is the application script.
const fontNames: Record<string, string> = {
  "geist-latin-wght-normal.woff2": "geist-latin",
  "geist-mono-latin-wght-normal.woff2": "geist-mono-latin",
};

export default defineConfig({
  base: "/",
  // The build says only what is wrong: no listing of the files it wrote.
  logLevel: "warn",
  plugins: [react(), tailwindcss()],
  build: {
    outDir: process.env.QM_FRONTEND_OUT_DIR ?? "dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    cssCodeSplit: false,
    modulePreload: false,
    sourcemap: false,
    target: "es2022",
    reportCompressedSize: false,
    // The application script is one chunk by design (about 530 kB with React
    // and Radix, 140 kB compressed); the size is a figure of the benchmarks.
    chunkSizeWarningLimit: 1024,
    rolldownOptions: {
      // Timings belong to the benchmarks: a build on a busy machine is slow,
      // not wrong.
      checks: { bundlerTimings: false },
      output: {
        entryFileNames: "assets/index-[hash].js",
        chunkFileNames: "assets/render-[hash].js",
        assetFileNames: (asset) => {
          const name = asset.names?.[0] ?? "";
          const font = fontNames[name];
          if (font) return `assets/${font}-[hash][extname]`;
          return "assets/index-[hash][extname]";
        },
      },
    },
  },
  test: {
    environment: "jsdom",
    include: ["tests/**/*.test.{ts,tsx}"],
    restoreMocks: true,
    // The test files share one module graph and page environment per worker
    // instead of making their own: a fresh environment for each file was
    // three quarters of the run's processor time. Each test restores what it
    // mocks, and the files that render clean the page after each test.
    isolate: false,
    testTimeout: 20000,
  },
});
