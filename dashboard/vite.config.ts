import { defineConfig } from 'vitest/config';

export default defineConfig({
  esbuild: { jsx: 'automatic', jsxImportSource: 'preact' },
  // Relative asset addresses: dist/ works from any folder of any static host.
  base: './',
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    sourcemap: false,
    target: 'es2022',
    // One script and one style sheet, nothing inline, so a host may serve it under a strict
    // Content-Security-Policy (script-src 'self').
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    cssCodeSplit: false,
  },
  test: {
    include: ['test/**/*.test.{ts,tsx}'],
    environment: 'node',
    // Times of day in the views' texts read the same on every machine.
    env: { TZ: 'UTC' },
  },
});
