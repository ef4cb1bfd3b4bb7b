// Reports what a first visit downloads, compressed: index.html and every script, style sheet and preloaded module
// it names (supabase-js included, since it is bundled in), each gzip -9 and Brotli q11, as a static host would
// serve them. Fails when either total is above the budget.
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { brotliCompressSync, constants, gzipSync } from 'node:zlib';

const LIMIT = 150 * 1024;
// The built folder: dist/ here, or the one given (the build tree's dashboard-dist/).
const root = process.argv[2] || new URL('../dist/', import.meta.url).pathname;
const indexPath = join(root, 'index.html');

if (!existsSync(indexPath)) {
  console.error(`size: ${indexPath} not found; run \`npm run build\` first`);
  process.exit(1);
}
const html = readFileSync(indexPath, 'utf8');
// Addresses of what the page loads at once: module scripts, style sheets and module preloads.
const refs = [
  ...html.matchAll(/<script\b[^>]*\bsrc="([^"]+)"/g),
  ...html.matchAll(/<link\b[^>]*\brel="(?:stylesheet|modulepreload)"[^>]*\bhref="([^"]+)"/g),
].map((m) => m[1]);
const local = refs.filter((r) => !/^[a-z]+:\/\//i.test(r)).map((r) => r.replace(/^\.?\//, ''));
if (local.length === 0) {
  console.error('size: index.html names no script or style sheet');
  process.exit(1);
}

const sizes = (data) => ({
  raw: data.length,
  gzip: gzipSync(data, { level: 9 }).length,
  br: brotliCompressSync(data, {
    params: { [constants.BROTLI_PARAM_QUALITY]: 11, [constants.BROTLI_PARAM_SIZE_HINT]: data.length },
  }).length,
});

const total = { raw: 0, gzip: 0, br: 0 };
for (const name of ['index.html', ...new Set(local)]) {
  const s = sizes(readFileSync(join(root, name)));
  for (const k of Object.keys(total)) total[k] += s[k];
  console.log(`${name.padEnd(36)} ${String(s.raw).padStart(8)} B  gzip ${String(s.gzip).padStart(7)} B  br ${String(s.br).padStart(7)} B`);
}
const kb = (n) => (n / 1024).toFixed(1);
console.log(`first load: ${kb(total.raw)} KB raw, ${kb(total.gzip)} KB gzip, ${kb(total.br)} KB Brotli (${LIMIT / 1024} KB allowed)`);
if (total.gzip > LIMIT || total.br > LIMIT) {
  console.error('size: the first load exceeds its budget');
  process.exit(1);
}
