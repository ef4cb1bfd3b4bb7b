// Secret hygiene for the browser walk: everything the agent left behind or sent out (files, child argv, its
// standard error, the backend's records, its requests) is searched for the walk's secrets. A finding names the
// secret and the place, and quotes the place with every secret masked, so no secret reaches the test output.

import { readdirSync, readFileSync, lstatSync } from 'node:fs';
import { join, relative } from 'node:path';

const EXCERPT_CHARS = 160;

/**
 * A searchable place: `kind` groups the counts ("file", "argv", "log", ...), `where` names it in a finding,
 * `text` is a string or a Buffer, `allowed` lists the secret names that belong there by design.
 */
export function place(kind, where, text, allowed = []) {
  return { kind, where, text, allowed };
}

/** Every regular file under `dirs` (absolute paths), with its bytes and mode; links and sockets are left out. */
export function readTree(root, dirs) {
  const out = [];
  const visit = (dir) => {
    for (const name of readdirSync(dir).sort()) {
      const path = join(dir, name);
      const st = lstatSync(path);
      if (st.isDirectory()) visit(path);
      else if (st.isFile()) out.push({ path, rel: relative(root, path), mode: st.mode & 0o777, data: readFileSync(path) });
    }
  };
  for (const dir of dirs) visit(dir);
  return out;
}

/** `text` with every secret replaced by its name in brackets. */
export function mask(text, secrets) {
  let out = text;
  for (const s of secrets) out = out.split(s.value).join(`[${s.name}]`);
  return out;
}

function lineAt(text, index) {
  const start = text.lastIndexOf('\n', index) + 1;
  const end = text.indexOf('\n', index);
  return { number: text.slice(0, start).split('\n').length, text: text.slice(start, end < 0 ? text.length : end) };
}

/** The line around a hit, secrets masked, control bytes shown as dots, cut to a readable length. */
function excerpt(line, column, secrets) {
  const from = Math.max(0, column - EXCERPT_CHARS / 2);
  const cut = line.slice(from, from + EXCERPT_CHARS + 64);
  const shown = mask(cut, secrets).replace(/[\x00-\x08\x0b-\x1f\x7f]/g, '.');
  return `${from > 0 ? '…' : ''}${shown.slice(0, EXCERPT_CHARS)}${shown.length > EXCERPT_CHARS ? '…' : ''}`;
}

/** Every occurrence of a secret outside the places it is allowed in: [{ secret, where, line, excerpt }]. */
export function findSecrets(places, secrets) {
  const findings = [];
  for (const p of places) {
    // latin1 keeps one character per byte, so binary files (the SQLite journal) are searched byte for byte.
    const text = Buffer.isBuffer(p.text) ? p.text.toString('latin1') : String(p.text);
    for (const s of secrets) {
      if (p.allowed.includes(s.name)) continue;
      for (let i = text.indexOf(s.value); i >= 0; i = text.indexOf(s.value, i + s.value.length)) {
        const line = lineAt(text, i);
        const column = i - (text.lastIndexOf('\n', i) + 1);
        findings.push({ secret: s.name, where: p.where, line: line.number, excerpt: excerpt(line.text, column, secrets) });
      }
    }
  }
  return findings;
}

export function formatFindings(findings) {
  return findings.map((f) => `  ${f.secret} in ${f.where}, line ${f.line}: ${f.excerpt}`).join('\n');
}
