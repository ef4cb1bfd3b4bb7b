// Visual check of the built dashboard: serves dist/ on loopback, answers every Supabase call from canned data
// (page.route, so nothing reaches a backend), and takes screenshots at 1280 and 390 px wide, light and dark, of:
// signed out, the device list (an online and an offline computer), a card with a running countdown, the history
// with every state, a card being edited (custom delay, refused rename), a removal asking first, and the empty list. The page's clock is fixed, so every run draws the same pictures.
//
//   npm run build && npm run screenshots        # PNGs in e2e-output/ (or $ORVANTA_E2E_OUTPUT)
//
// It fails on a console error or uncaught exception in the page, and on any backend call the dashboard is not
// meant to make.

import { createServer } from 'node:http';
import { existsSync, mkdirSync, readFileSync } from 'node:fs';
import { extname, join, normalize } from 'node:path';
import { chromium } from 'playwright-core';
import * as canned from './canned.mjs';

const here = new URL('..', import.meta.url).pathname;
const DIST = join(here, 'dist');
const OUT = process.env.ORVANTA_E2E_OUTPUT || join(here, 'e2e-output');
const CHROMIUM = process.env.ORVANTA_E2E_CHROMIUM || '/usr/bin/chromium';
const ANON_KEY = 'canned-publishable-key';
const WIDTHS = [1280, 390];
const SCHEMES = ['light', 'dark'];
const WAIT_MS = 10_000;

// The reads the dashboard makes, with the columns it must ask for.
const SELECTS = {
  owner_devices: 'id,name,display_name,platform,claimed_at,online,last_seen_at,remote_enabled,keep_awake_until,keep_awake_lid_closed,app_version,token_issued',
  commands: 'id,device_id,action,payload,status,error,created_at,completed_at,expires_at',
  support_tickets: 'id,device_id,category,subject,message,app_version,platform,created_at',
};

const TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript', '.css': 'text/css', '.json': 'application/json' };

/** dist/ on 127.0.0.1, plus the config.json a deployment would put beside index.html. */
function serve() {
  return new Promise((resolve, reject) => {
    const server = createServer((req, res) => {
      const path = new URL(req.url, 'http://127.0.0.1').pathname;
      if (path === '/config.json') {
        const origin = `http://127.0.0.1:${server.address().port}`;
        res.writeHead(200, { 'Content-Type': TYPES['.json'] });
        res.end(JSON.stringify({ supabaseUrl: origin, supabaseAnonKey: ANON_KEY, magicLink: true }));
        return;
      }
      const file = normalize(join(DIST, path === '/' ? 'index.html' : path));
      if (!file.startsWith(DIST) || !existsSync(file)) {
        res.writeHead(404).end();
        return;
      }
      res.writeHead(200, { 'Content-Type': TYPES[extname(file)] ?? 'application/octet-stream' });
      res.end(readFileSync(file));
    });
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => resolve(server));
  });
}

const json = (body, status = 200) => ({ status, contentType: 'application/json', body: JSON.stringify(body) });

/** Answers the Auth and PostgREST calls of the contract from `data`; anything else is a problem. */
function answer(request, data, problems) {
  const url = new URL(request.url());
  const method = request.method();
  const path = url.pathname;
  const q = url.searchParams;
  if (method === 'POST' && path === '/auth/v1/token' && q.get('grant_type') === 'password') return json(canned.session());
  if (method === 'GET' && path === '/auth/v1/user') return json(canned.user);
  if (method === 'POST' && path === '/auth/v1/logout') return { status: 204, body: '' };
  const table = /^\/rest\/v1\/(\w+)$/.exec(path)?.[1];
  if (method === 'GET' && table && SELECTS[table]) {
    if (q.get('select') !== SELECTS[table]) problems.push(`${table}: select=${q.get('select')}`);
    if (table === 'owner_devices') return json(data.devices);
    const device = /^eq\.(.+)$/.exec(q.get('device_id') ?? '')?.[1];
    const limit = table === 'commands' ? '50' : '20';
    if (!device || q.get('order') !== 'created_at.desc' || q.get('limit') !== limit) {
      problems.push(`${table}: unexpected query ${url.search}`);
    }
    return json((table === 'commands' ? data.commands : data.tickets)[device] ?? []);
  }
  if (method === 'POST' && path === '/rest/v1/rpc/rename_device') {
    // The refusal a name over the database's limit gets.
    return json({ code: 'P0001', details: null, hint: null, message: 'display_name_too_long' }, 400);
  }
  problems.push(`unexpected call ${method} ${path}${url.search}`);
  return json({ code: 'PGRST000', details: null, hint: null, message: 'not in the canned contract' }, 404);
}

async function shoot(browser, origin, width, scheme, problems) {
  const data = { devices: canned.devices, commands: canned.commands, tickets: canned.tickets };
  const context = await browser.newContext({
    viewport: { width, height: 860 },
    colorScheme: scheme,
    timezoneId: 'UTC',
    locale: 'en-US',
  });
  context.setDefaultTimeout(WAIT_MS);
  await context.route(
    (url) => url.origin === origin && (url.pathname.startsWith('/auth/v1/') || url.pathname.startsWith('/rest/v1/')),
    (route) => route.fulfill(answer(route.request(), data, problems)),
  );
  const page = await context.newPage();
  await page.clock.setFixedTime(canned.NOW);
  const tag = `${width}-${scheme}`;
  page.on('console', (m) => {
    // The browser logs the refused rename's 400 itself; the page showing it is what the step checks.
    if (m.type() !== 'error' || m.location().url.endsWith('/rest/v1/rpc/rename_device')) return;
    problems.push(`${tag}: console: ${m.text()}`);
  });
  page.on('pageerror', (e) => problems.push(`${tag}: page error: ${e.message}`));
  const png = (name) => join(OUT, `${name}-${tag}.png`);

  await page.goto(`${origin}/`);
  await page.getByRole('heading', { name: 'Sign in' }).waitFor();
  await page.screenshot({ path: png('signed-out'), fullPage: true });

  await page.getByLabel('E-mail').fill(canned.EMAIL);
  await page.getByLabel('Password').fill('correct horse battery staple');
  await page.locator('form').getByRole('button', { name: 'Sign in' }).click();
  const studio = page.getByRole('region', { name: 'Studio' });
  await studio.getByRole('timer').waitFor();
  await studio.locator('summary', { hasText: 'Support tickets' }).click();
  await studio.getByText('Volume keys do nothing').waitFor();
  await page.getByRole('region', { name: 'Work laptop' }).getByText('Offline').first().waitFor();
  await page.screenshot({ path: png('devices'), fullPage: true });
  await studio.screenshot({ path: png('card-countdown') });
  await studio.getByRole('group', { name: 'History' }).screenshot({ path: png('history') });

  // Editing: a custom delay, a refused rename, a removal waiting for its confirmation.
  await studio.getByRole('group', { name: 'Delay' }).getByRole('button', { name: 'Custom' }).click();
  await studio.getByLabel('Custom delay', { exact: true }).fill('15');
  await studio.getByRole('button', { name: 'Rename Studio' }).click();
  await studio.getByLabel('Display name').fill('Studio upstairs, by the window, next to the big plant');
  await studio.getByLabel('Display name').press('Enter');
  await studio.getByText('The display name is too long.').waitFor();
  const laptop = page.getByRole('region', { name: 'Work laptop' });
  await laptop.getByRole('button', { name: 'Remove device Work laptop' }).click();
  await laptop.getByRole('button', { name: 'Keep it' }).waitFor();
  await studio.screenshot({ path: png('card-editing') });
  await laptop.screenshot({ path: png('card-remove') });

  // Every computer removed elsewhere: the next poll brings the empty list.
  data.devices = [];
  await page.getByText('No computers yet').waitFor();
  await page.screenshot({ path: png('empty'), fullPage: true });
  await context.close();
}

async function main() {
  if (!existsSync(join(DIST, 'index.html'))) throw new Error('dist/index.html not found; run `npm run build` first');
  mkdirSync(OUT, { recursive: true });
  const server = await serve();
  const origin = `http://127.0.0.1:${server.address().port}`;
  const args = [
    '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', '--disable-dev-shm-usage',
    // Only loopback is ever reached; no host name resolves to anywhere else.
    '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1',
  ];
  if (process.getuid?.() === 0) args.push('--no-sandbox');
  // launch() gives the browser a fresh profile directory of its own and removes it on close.
  const browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, timeout: 30_000, args });
  const problems = [];
  try {
    for (const width of WIDTHS) for (const scheme of SCHEMES) await shoot(browser, origin, width, scheme, problems);
  } finally {
    await browser.close();
    server.close();
  }
  if (problems.length > 0) throw new Error(`the page misbehaved:\n  ${[...new Set(problems)].join('\n  ')}`);
  console.log(`screenshots: ${WIDTHS.length * SCHEMES.length * 7} PNGs in ${OUT}`);
}

main().catch((e) => {
  console.error(`screenshots: ${e.message}`);
  process.exit(1);
});
