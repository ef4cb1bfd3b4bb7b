// Reports what the built page adds to the agent executable: every file in
// dist/ Brotli-compressed at the highest quality, as the agent embeds them.
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join, relative } from 'node:path';
import { brotliCompressSync, constants } from 'node:zlib';

const LIMIT = 150 * 1024;
const root = new URL('../dist/', import.meta.url).pathname;

function files(dir) {
  return readdirSync(dir).flatMap((name) => {
    const p = join(dir, name);
    return statSync(p).isDirectory() ? files(p) : [p];
  });
}

let all;
try {
  all = files(root);
} catch {
  console.error('size: dist/ not found; run `npm run build` first');
  process.exit(1);
}
let raw = 0;
let compressed = 0;
for (const p of all.sort()) {
  const data = readFileSync(p);
  const br = brotliCompressSync(data, {
    params: { [constants.BROTLI_PARAM_QUALITY]: 11, [constants.BROTLI_PARAM_SIZE_HINT]: data.length },
  }).length;
  raw += data.length;
  compressed += br;
  console.log(`${relative(root, p).padEnd(40)} ${String(data.length).padStart(8)} B  -> ${String(br).padStart(7)} B br`);
}
console.log(`total ${raw} B raw, ${compressed} B Brotli (${(compressed / 1024).toFixed(1)} KB of ${LIMIT / 1024} KB allowed)`);
if (compressed > LIMIT) {
  console.error('size: the page exceeds its budget');
  process.exit(1);
}
