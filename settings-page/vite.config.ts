import { defineConfig } from 'vitest/config';

// Build settings shared with the agent's build: the product site's host (taken
// from the update manifest URL) and the support address.
const manifestUrl = process.env.ORVANTA_UPDATE_MANIFEST_URL || 'https://orvanta.example/latest.json';
const supportEmail = process.env.ORVANTA_SUPPORT_EMAIL || 'support@orvanta.example';

export default defineConfig({
  define: {
    __ORVANTA_SITE_HOST__: JSON.stringify(new URL(manifestUrl).host),
    __ORVANTA_SUPPORT_EMAIL__: JSON.stringify(supportEmail),
  },
  esbuild: { jsx: 'automatic', jsxImportSource: 'preact' },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    sourcemap: false,
    target: 'es2022',
    // The agent serves the page under a same-origin-only policy: no data: URLs,
    // no inline preload helper, one script and one style sheet.
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    cssCodeSplit: false,
  },
  test: {
    include: ['test/**/*.test.{ts,tsx}'],
    environment: 'node',
  },
});
