// The settings page in headless Chromium against the real agent and the local reference backend:
// fallback, onboarding with a real pairing, the main page and its actions, remote commands, a diagnostics
// export, a support ticket, unpairing — and, at the end, a search of everything the agent wrote, ran, logged
// and sent for the device token, the backend key and the bridge tokens (the launch pages' one-time tokens and
// the session's bearer token the page traded the first one for).
// The steps share one agent and run in order; once a step fails, the ones after it are skipped.
//
//   node --test-reporter=spec e2e/settings.e2e.mjs
//   (ORVANTA_DESKTOP_BIN, ORVANTA_DEVBACKEND_BIN and ORVANTA_E2E_OUTPUT choose the binaries and output)

import assert from 'node:assert/strict';
import { mkdirSync, readdirSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import { basename, join, relative } from 'node:path';
import { pathToFileURL } from 'node:url';
import { after, before, test } from 'node:test';
import { Harness, OUTPUT_DIR, sleep, waitFor } from './harness.mjs';
import { findSecrets, formatFindings, place, readTree } from './secrets.mjs';

const CARDS = [
  'Pairing', 'Remote commands', 'Startup', 'Current session', 'Lid-closed mode', 'Security checks',
  'Command-line tool', 'Updates', 'Privacy', 'Diagnostics', 'Contact support',
];
const REMOTE_ON_HINT = 'The agent will execute commands from the dashboard, CLI, and shortcuts.';
const REMOTE_OFF_HINT = 'Incoming commands are rejected with remote_disabled and pending actions skip their fire.';
// The agent checks a claim every 3 s and polls commands every 2 s; these bounds leave room for a busy machine.
const CLAIM_SEEN_MS = 15_000;
const COMMAND_SEEN_MS = 10_000;
const UI_MS = 8_000;
const STEP_MS = 40_000;

let h;
let page;
let launch;
let failed = false;
const run = { code: null, deviceId: null, ticketSubject: `Settings walk ${process.pid}-${Date.now()}` };
// What the secret search reads once the agents are gone: the tree while paired, the exported bundle, the
// backend's tickets and usage events, the relaunched agent's pid.
const evidence = { pairedTree: null, bundle: null, backend: null, relaunchedPid: null };

const DEVICE_TOKEN = 'device token';
const ANON_KEY = 'anon key';
const FIRST_BRIDGE_TOKEN = 'bridge token (first agent)';
const NEXT_BRIDGE_TOKEN = 'bridge token (relaunched agent)';
const SESSION_TOKEN = 'bridge session token (first agent)';
const SPENT_ADDRESS = 'This settings address has been used already. Open Settings from the Orvanta menu again.';
const DIAGNOSTICS_FILE = /^orvanta-diagnostics-\d{8}T\d{6}Z\.json$/;

/** Console errors and uncaught exceptions of the page; the browser's own favicon request is not the page's. */
const pageErrors = [];

/** Playwright's errors quote the addresses it visited; the bridge token stays out of the test output. */
function redacted(e) {
  const hide = (text) => String(text ?? '').replace(/token=[^\s"'&]+/g, 'token=[redacted]');
  if (!(e instanceof Error)) return new Error(hide(e));
  const out = new Error(hide(e.message));
  out.stack = hide(e.stack);
  return out;
}

/** Rejects once `ms` have passed; the timer does not outlive the race. */
async function bounded(what, promise, ms) {
  let timer;
  const limit = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what} timed out after ${ms} ms`)), ms);
  });
  try {
    return await Promise.race([promise, limit]);
  } finally {
    clearTimeout(timer);
  }
}

/**
 * One step of the walk: skipped once an earlier one failed (a timed-out one included). A step fails on any
 * page error unless it expects some (the old page's polls fail while the agent relaunches).
 */
function step(name, fn, { timeout = STEP_MS, pageErrorsExpected = false } = {}) {
  test(name, { timeout: timeout + 5_000 }, async (t) => {
    if (failed) {
      t.skip('an earlier step failed');
      return;
    }
    try {
      pageErrors.length = 0;
      await bounded('the step', fn(t), timeout);
      if (!pageErrorsExpected) assert.deepEqual(pageErrors, [], 'no console errors or exceptions in the page');
    } catch (e) {
      failed = true;
      throw redacted(e);
    }
  });
}

const region = (name) => page.getByRole('region', { name, exact: true });
const row = (card, label) =>
  region(card).locator('dl.row').filter({ has: page.locator('dt', { hasText: new RegExp(`^${label}$`) }) }).locator('dd');
const switchIn = (card, name) => region(card).getByRole('switch', { name, exact: true });

/** Opens the agent's launch page as xdg-open would and follows its redirect to the bridge. */
async function openLaunchPage() {
  await page.goto(pathToFileURL(h.launchPage).href);
  await page.waitForURL((url) => url.origin === launch.origin);
}

async function textOf(locator) {
  return ((await locator.textContent({ timeout: UI_MS })) ?? '').trim();
}

async function waitText(what, locator, pattern, timeout = UI_MS) {
  return waitFor(what, async () => {
    const text = await textOf(locator);
    return pattern.test(text) ? text : null;
  }, { timeout });
}

async function waitChecked(what, locator, value, timeout = UI_MS) {
  await waitFor(what, async () => (await locator.getAttribute('aria-checked', { timeout: UI_MS })) === value, { timeout });
}

async function waitingCode() {
  const pairings = await h.control('GET', '/control/pairings');
  const waiting = pairings.filter((p) => p.state === 'waiting');
  return waiting.length === 1 ? waiting[0].code : null;
}

async function commandStatus(id) {
  const all = await h.control('GET', `/control/commands?device_id=${encodeURIComponent(run.deviceId)}`);
  return all.find((c) => c.id === id)?.status ?? null;
}

function modeOf(file) {
  return statSync(file).mode & 0o777;
}

/** Keeps the launch page's bridge token among the walk's secrets. */
function rememberBridgeToken(name, url) {
  const token = /#token=([^&]+)$/.exec(url)?.[1];
  assert.ok(token && token.length >= 32, `${name}: a long token in the launch page address`);
  h.secrets.push({ name, value: token });
}

/** "29:58" or "1:00:00" as seconds. */
function clockSecs(text) {
  return text.split(':').map(Number).reduce((acc, n) => acc * 60 + n, 0);
}

before(async () => {
  try {
    h = new Harness();
    await h.startBackend();
    await h.desktop.start();
    h.startAgent();
    await h.launchBrowser();
    launch = await h.readLaunchPage();
    rememberBridgeToken(FIRST_BRIDGE_TOKEN, launch.url);
    const context = await h.browser.newContext({ viewport: { width: 760, height: 900 }, colorScheme: 'light' });
    await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: launch.origin });
    context.setDefaultTimeout(UI_MS);
    page = await context.newPage();
    page.on('console', (m) => {
      if (m.type() === 'error' && !m.location().url.endsWith('/favicon.ico')) pageErrors.push(`${m.text()} (${m.location().url})`);
    });
    page.on('pageerror', (e) => pageErrors.push(`uncaught: ${e.message}`));
  } catch (e) {
    failed = true;
    if (h) process.stderr.write(`${h.logs()}\n`);
    throw redacted(e);
  }
}, { timeout: 60_000 });

after(async () => {
  // The last steps normally stop everything; this covers a run cut short.
  if (!h) return;
  await h.stop();
  h.dispose();
});

step('an unpaired agent opens its settings page at start-up', async () => {
  await waitFor('the agent to run xdg-open on its launch page', () => h.openerPids().length >= 1);
  const [pid, target] = h.calls('xdg-open')[0];
  assert.equal(Number(pid), h.agent.pid);
  assert.equal(target, h.launchPage);
});

step('without a token the page shows only the fallback card', async () => {
  const ipc = [];
  const onRequest = (r) => {
    if (r.url().includes('/ipc/')) ipc.push(r.url());
  };
  page.on('request', onRequest);
  await page.goto(launch.plain);
  await region('Open from the tray menu').getByText("Settings aren't available here.").waitFor();
  assert.equal(await page.getByRole('heading', { name: 'Orvanta', exact: true }).count(), 1);
  await sleep(1500); // one poll interval: nothing may be invoked without a bridge
  page.off('request', onRequest);
  assert.deepEqual(ipc, []);
});

step('the wizard walks from Welcome through Pair to "You\'re set" and Done', async () => {
  await openLaunchPage();
  await page.getByText('Step 1 of 3').waitFor();
  assert.ok(!page.url().includes('token='), 'the token is removed from the address bar');
  await page.getByRole('heading', { name: 'Welcome to Orvanta' }).waitFor();
  const start = page.getByRole('button', { name: 'Get started' });
  await waitFor('"Get started" to have focus', () => start.evaluate((b) => b === document.activeElement));
  await start.click();

  await page.getByText('Step 2 of 3').waitFor();
  await page.getByRole('heading', { name: 'Pair this computer' }).waitFor();
  const shown = await waitText('the six-digit code', page.locator('.pairing-code'), /^\d{6}$/, CLAIM_SEEN_MS);
  run.code = await waitFor('one waiting pairing in the backend', waitingCode);
  assert.equal(shown, run.code, 'the page shows the code the backend handed out');

  await page.getByRole('button', { name: 'Copy code' }).click();
  await page.getByRole('button', { name: 'Copied' }).waitFor();
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), run.code);

  const claim = await h.control('POST', '/control/claim', { code: run.code });
  run.deviceId = claim.device_id;
  await page.getByRole('heading', { name: "You're set" }).waitFor({ timeout: CLAIM_SEEN_MS });
  await page.getByText('Step 3 of 3').waitFor();
  await page.getByText(/^Paired as .+\. A couple of optional preferences/).waitFor();
  await page.getByRole('button', { name: 'Done' }).click();
  await page.getByRole('heading', { name: 'Orvanta', exact: true }).waitFor();
});

step('the launch address is spent once the page has traded it: from the history it opens nothing', async () => {
  const bearer = await page.evaluate(() => sessionStorage.getItem('orvanta.bearer'));
  assert.ok(/^[0-9a-f]{64}$/.test(bearer ?? ''), 'the page keeps a bearer token of its own'); // never quoted in output
  const oneTime = h.secrets.find((x) => x.name === FIRST_BRIDGE_TOKEN).value;
  assert.ok(bearer !== oneTime, 'the bearer is not the address token');
  h.secrets.push({ name: SESSION_TOKEN, value: bearer });
  // The address as a browser's history keeps it, opened in a tab of its own.
  const again = await page.context().newPage();
  try {
    await again.goto(launch.url);
    await again.getByText(`Settings error: ${SPENT_ADDRESS}`).waitFor();
    assert.equal(await again.evaluate(() => sessionStorage.getItem('orvanta.bearer')), null);
  } finally {
    await again.close();
  }
  const post = async (path, token) => {
    const res = await fetch(`${launch.origin}${path}`, { method: 'POST', headers: { Authorization: `Bearer ${token}` }, body: '{}' });
    return { status: res.status, body: await res.text() };
  };
  assert.deepEqual(await post('/session', oneTime), { status: 401, body: SPENT_ADDRESS });
  assert.equal((await post('/ipc/settings_snapshot', oneTime)).status, 401, 'the address token is no bearer');
  assert.equal((await post('/ipc/settings_snapshot', bearer)).status, 200);
});

step('the pairing record and the command-line configuration hold the device token, for the user alone', async () => {
  const record = join(h.dataDir, 'pairing.json');
  const cli = join(h.home, '.orvanta', 'config');
  await waitFor('the pairing record', () => statSync(record, { throwIfNoEntry: false }));
  for (const file of [record, cli]) assert.equal(modeOf(file).toString(8), '600', `mode of ${relative(h.dir, file)}`);
  assert.equal(modeOf(join(h.home, '.orvanta')).toString(8), '700', 'mode of ~/.orvanta');
  const saved = JSON.parse(readFileSync(record, 'utf8'));
  assert.equal(saved.device_id, run.deviceId);
  assert.ok(/^[0-9a-f]{32,}$/.test(saved.device_token), 'a long hex device token'); // never quoted in output
  h.secrets.push({ name: DEVICE_TOKEN, value: saved.device_token });
  const config = JSON.parse(readFileSync(cli, 'utf8'));
  assert.ok(config.device_token === saved.device_token, 'the CLI configuration carries the same device token');
  assert.ok(config.supabase_anon_key === h.backendKey, 'the CLI configuration carries the backend key');
});

step('the main page shows the eleven cards in order', async () => {
  await region('Pairing').waitFor();
  const names = await page.locator('main > section').evaluateAll((els) => els.map((e) => e.getAttribute('aria-label')));
  assert.deepEqual(names, CARDS);
  for (const name of CARDS) assert.equal(await region(name).getByRole('heading', { name, exact: true }).count(), 1, name);
  assert.equal(await textOf(row('Pairing', 'Device ID')), run.deviceId);
  await waitText('the Online badge', page.locator('header .badge'), /^Online$/, COMMAND_SEEN_MS);
});

step('turning remote commands off changes the hint, and on again', async () => {
  const sw = switchIn('Remote commands', 'Accept remote commands');
  const card = region('Remote commands');
  assert.equal(await sw.getAttribute('aria-checked'), 'true');
  await card.getByText(REMOTE_ON_HINT).waitFor();

  await sw.click();
  await card.getByText(REMOTE_OFF_HINT).waitFor();
  await sleep(1500); // a poll later the agent's own value still says off
  assert.equal(await sw.getAttribute('aria-checked'), 'false');
  await waitText('the remote check', region('Security checks').locator('[data-check="remote_enabled"]'), /Disabled/);
  await waitFor('the backend to see remote commands off', async () =>
    (await h.control('GET', '/control/devices')).find((d) => d.id === run.deviceId)?.remote_enabled === false);

  await sw.click();
  await card.getByText(REMOTE_ON_HINT).waitFor();
  await waitChecked('the switch to stay on', sw, 'true');
});

step('a 30 min keep-awake starts and counts down', async () => {
  const keepAwake = row('Current session', 'Keep awake');
  assert.equal(await textOf(keepAwake), 'Off');
  await region('Current session').getByRole('button', { name: '30 min', exact: true }).click();
  await waitText('the 30 min countdown', keepAwake, /^(30m|29m) remaining$/);
  await waitFor('the logind inhibitor for 30 minutes', () =>
    h.desktop.inhibitors().includes("('sleep:idle', 'Orvanta', 'Keep-awake session, 30m', 'block'"));

  const seconds = switchIn('Current session', 'Show seconds in countdown');
  await seconds.click();
  await waitChecked('show seconds', seconds, 'true');
  const first = await waitText('the countdown with seconds', keepAwake, /^(30:00|29:\d\d) remaining$/);
  const later = await waitFor('the countdown to tick', async () => {
    const text = await textOf(keepAwake);
    return text !== first && /^\d+:\d\d remaining$/.test(text) ? text : null;
  }, { timeout: 5_000 });
  assert.ok(clockSecs(later.split(' ')[0]) < clockSecs(first.split(' ')[0]), `${later} after ${first}`);
});

step('a delayed lock from the backend shows as pending and is cancelled from the page', async () => {
  const pendingRow = row('Current session', 'Pending action');
  assert.equal(await textOf(pendingRow), 'None');
  const cmd = await h.control('POST', '/control/commands', {
    device_id: run.deviceId, action: 'lock', payload: { delay_secs: 60 }, expires_in_secs: 300,
  });
  const first = await waitText('the pending lock', pendingRow, /^Lock in (1:00|0:[0-5]\d)$/, COMMAND_SEEN_MS);
  await waitFor('the pending countdown to tick', async () => (await textOf(pendingRow)) !== first, { timeout: 5_000 });
  await waitFor('the backend to see the command held', async () => (await commandStatus(cmd.id)) === 'held', { timeout: COMMAND_SEEN_MS });

  await region('Current session').getByRole('button', { name: 'Cancel pending action' }).click();
  await waitText('no pending action', pendingRow, /^None$/);
  assert.equal(await region('Current session').getByRole('button', { name: 'Cancel pending action' }).count(), 0);
  await waitFor('the backend to see the command cancelled', async () => (await commandStatus(cmd.id)) === 'cancelled');
});

step('remote volume commands from the backend change the sound server and report success', async () => {
  h.desktop.setVolume(50);
  const expected = [['volume_up', { volumes: [60, 60], muted: false }], ['mute_toggle', { volumes: [60, 60], muted: true }]];
  for (const [action, sound] of expected) {
    const cmd = await h.control('POST', '/control/commands', { device_id: run.deviceId, action, expires_in_secs: 300 });
    const status = await waitFor(`the outcome of ${action} at the backend`, async () => {
      const st = await commandStatus(cmd.id);
      return ['succeeded', 'failed', 'cancelled'].includes(st) ? st : null;
    }, { timeout: COMMAND_SEEN_MS });
    assert.equal(status, 'succeeded', action);
    assert.deepEqual(h.desktop.sound(), sound, action);
  }
});

step('on Linux the checks read true and the lid-closed card needs no helper', async () => {
  const checks = region('Security checks');
  const expected = {
    keep_awake: /Available/, lock_screen: /Available/, sleep_machine: /Available/, volume: /Available/,
    lid_helper: /Lid-closed mode.*Ready/,
  };
  for (const [key, text] of Object.entries(expected)) {
    await waitText(`the ${key} check`, checks.locator(`[data-check="${key}"] .check-head`), text);
    assert.equal(await checks.locator(`[data-check="${key}"] .check-icon`).getAttribute('aria-label'), 'ok', key);
  }
  assert.equal(await checks.locator('[data-check="accessibility"]').count(), 0, 'no accessibility check on Linux');
  assert.doesNotMatch(await textOf(checks), /Mac|macOS|caffeinate|pmset/);
  const lid = region('Lid-closed mode');
  await lid.getByText(/systemd-logind to hold the lid switch/).waitFor();
  assert.equal(await textOf(row('Lid-closed mode', 'Lid switch')), 'Held by systemd-logind when needed');
  assert.equal(await lid.getByRole('button').count(), 0, 'nothing to set up');
  assert.equal(await textOf(row('Diagnostics', 'Platform')), 'Linux');

  // A lid-closed session from the page holds the lid switch; stopping it lets go of every inhibitor.
  const lidSwitch = switchIn('Current session', 'Keep awake with the lid closed');
  await lidSwitch.click();
  await waitChecked('the lid-closed switch', lidSwitch, 'true');
  await region('Current session').getByRole('button', { name: '1h', exact: true }).click();
  await waitText('the lid-closed countdown', row('Current session', 'Keep awake'), /remaining \(lid closed\)$/);
  await waitFor('the lid-switch inhibitor', () => h.desktop.inhibitors().includes("'sleep:idle:handle-lid-switch', 'Orvanta'"));
  await region('Current session').getByRole('button', { name: 'Stop', exact: true }).click();
  await waitText('no keep-awake', row('Current session', 'Keep awake'), /^Off$/);
  await waitFor('no inhibitor left', () => !h.desktop.inhibitors().includes("'Orvanta'"));
  await lidSwitch.click();
  await waitChecked('the lid-closed switch off', lidSwitch, 'false');
});

step('a support ticket is sent and arrives at the backend', async () => {
  const card = region('Contact support');
  await card.getByRole('group', { name: 'Category' }).getByRole('button', { name: 'Feature' }).click();
  assert.equal(await card.getByRole('button', { name: 'Feature' }).getAttribute('aria-pressed'), 'true');
  const send = card.getByRole('button', { name: 'Send ticket' });
  assert.ok(await send.isDisabled(), 'nothing to send yet');
  await card.getByLabel('Subject').fill(`  ${run.ticketSubject}  `);
  await card.getByLabel('Message').fill('Sent by the browser walk.\nSecond line.');
  assert.equal(await switchIn('Contact support', 'Attach diagnostics').getAttribute('aria-checked'), 'true');
  await send.click();
  await card.getByText("Thanks — your ticket is in. We'll follow up by email.").waitFor({ timeout: 20_000 });
  assert.equal(await card.getByLabel('Subject').inputValue(), '');

  const ticket = await waitFor('the ticket in the backend', async () =>
    (await h.control('GET', '/control/tickets')).find((t) => t.subject === run.ticketSubject));
  assert.equal(ticket.category, 'feature');
  assert.equal(ticket.message, 'Sent by the browser walk.\nSecond line.');
  assert.equal(ticket.device_id, run.deviceId);
  assert.ok(ticket.diagnostics && typeof ticket.diagnostics === 'object', 'diagnostics attached');
});

step('"Export diagnostics" writes a private bundle into the data folder and reveals the folder', async () => {
  const card = region('Diagnostics');
  const opened = h.calls('xdg-open').length;
  await card.getByRole('button', { name: 'Export diagnostics' }).click();
  const hint = await textOf(card.getByText(/^Saved .+ and its folder opened\.$/));
  const name = /^Saved (\S+) \(/.exec(hint)?.[1];
  assert.match(name ?? '', DIAGNOSTICS_FILE, hint);
  const exports = readdirSync(h.dataDir).filter((f) => DIAGNOSTICS_FILE.test(f));
  assert.deepEqual(exports, [name], 'one export in the data folder');
  const file = join(h.dataDir, name);
  assert.equal(modeOf(file).toString(8), '600', 'mode of the export');
  const text = readFileSync(file, 'utf8');
  const bundle = JSON.parse(text);
  assert.equal(bundle.schema, 'orvanta-diagnostics/v1');
  assert.equal(bundle.pairing.device_id, run.deviceId);
  assert.equal(bundle.pairing.device_token, '[redacted]');
  assert.equal(bundle.config.supabase_anon_key, '[redacted]');
  assert.equal(bundle.config.supabase_url_host, new URL(h.agentBackendUrl).host);
  const revealed = h.calls('xdg-open').slice(opened).map((c) => c.slice(1));
  assert.deepEqual(revealed, [[h.dataDir]], 'the folder is revealed');
  evidence.bundle = { where: `exported bundle ${name}`, text };
});

step('screenshots of the main page in light and dark', async () => {
  mkdirSync(OUTPUT_DIR, { recursive: true });
  const expected = { light: 'rgb(243, 245, 249)', dark: 'rgb(11, 16, 32)' };
  for (const scheme of ['light', 'dark']) {
    await page.emulateMedia({ colorScheme: scheme });
    assert.equal(await page.evaluate(() => getComputedStyle(document.body).backgroundColor), expected[scheme]);
    const file = join(OUTPUT_DIR, `settings-main-${scheme}.png`);
    await page.screenshot({ path: file, fullPage: true });
    assert.ok(statSync(file).size > 10_000, `${file} has content`);
  }
  await page.emulateMedia({ colorScheme: 'light' });
});

step('unpairing with confirmation relaunches the agent into pairing', async () => {
  const card = region('Pairing');
  await card.getByRole('button', { name: 'Unpair this device…' }).click();
  await card.getByText('The agent will delete its local pairing record and restart.', { exact: false }).waitFor();
  await card.getByRole('button', { name: 'Cancel' }).waitFor();
  const openedBefore = h.openerPids().length;
  // Unpairing deletes the records that hold the device token: what else was written is read while paired.
  evidence.pairedTree = readTree(h.dir, h.writable);
  await card.getByRole('button', { name: 'Confirm unpair' }).click();

  const exit = await Promise.race([h.agent.exit.done, sleep(10_000).then(() => null)]);
  assert.ok(exit, 'the first agent process exits');
  assert.equal(exit.code, 0);
  // The old document keeps its last snapshot and says the agent is gone.
  await page.getByRole('alert').waitFor();
  assert.equal(await region('Pairing').count(), 1);
  const next = await h.readLaunchPage(launch.url);
  assert.notEqual(next.origin, launch.origin, 'the new process serves on a new port');
  rememberBridgeToken(NEXT_BRIDGE_TOKEN, next.url);
  const [first, second] = [FIRST_BRIDGE_TOKEN, NEXT_BRIDGE_TOKEN].map((name) => h.secrets.find((x) => x.name === name).value);
  assert.ok(first !== second, 'the new process has a bridge token of its own');
  const newPid = await waitFor('the new agent to open its settings page', () => h.openerPids().slice(openedBefore).at(-1));
  assert.notEqual(newPid, h.agent.pid);
  process.kill(newPid, 0); // alive
  evidence.relaunchedPid = newPid;
  const code = await waitFor('a new waiting pairing code', async () => {
    const c = await waitingCode();
    return c && c !== run.code ? c : null;
  }, { timeout: CLAIM_SEEN_MS });

  launch = next;
  await page.context().grantPermissions(['clipboard-read', 'clipboard-write'], { origin: launch.origin });
  await openLaunchPage();
  await waitText('the Not paired badge', page.locator('header .badge'), /^Not paired$/);
  await waitText('the new code on the Pairing card', region('Pairing').locator('.status-line'), new RegExp(`Pairing code:\\s+${code}$`));
  await region('Contact support').getByText(/^Pair this computer first/).waitFor();
}, { pageErrorsExpected: true });

test('every process started by the walk is stopped', { timeout: 30_000 }, async () => {
  if (failed && h) process.stderr.write(`${h.logs()}\n`);
  assert.ok(h, 'the harness started');
  const pids = h.openerPids();
  let agentsStopped = false;
  let clean = false;
  try {
    await h.closeBrowser();
    agentsStopped = await h.stopAgents();
    // Read once no agent can add to them: the last usage events come from the stopping agent.
    if (!failed && agentsStopped) {
      const tickets = await h.control('GET', '/control/tickets');
      evidence.backend = { tickets, captures: await h.control('GET', '/control/captures') };
    }
  } finally {
    clean = await h.stop();
  }
  assert.ok(agentsStopped && clean, 'no process left in the agent or backend groups');
  for (const pid of pids) assert.throws(() => process.kill(pid, 0), `agent ${pid} is gone`);
});

/** The HOME/XDG files as places; the three secret records must be 0600 and hold only their own secrets. */
function filePlaces(tree, label) {
  const records = {
    [relative(h.dir, join(h.dataDir, 'pairing.json'))]: [DEVICE_TOKEN],
    [relative(h.dir, join(h.home, '.orvanta', 'config'))]: [DEVICE_TOKEN, ANON_KEY],
    [relative(h.dir, h.launchPage)]: [FIRST_BRIDGE_TOKEN, NEXT_BRIDGE_TOKEN],
  };
  return tree.map((f) => {
    const allowed = records[f.rel] ?? [];
    if (allowed.length) assert.equal(f.mode.toString(8), '600', `mode of ${f.rel} (${label})`);
    return place('file', `file ${f.rel} (${label})`, f.data, allowed);
  });
}

/** Secrets a request header may carry by design: the key in apikey and Authorization, the token in X-Device-Token. */
function headerAllows(path, header) {
  if (!path.startsWith('/rest/v1/') && !path.startsWith('/functions/v1/')) return [];
  if (header === 'x-device-token') return [DEVICE_TOKEN];
  return header === 'apikey' || header === 'authorization' ? [ANON_KEY] : [];
}

/** What the agent sent through the recorder: the address of each request, its headers and its body. */
function requestPlaces() {
  const places = [];
  for (const [i, r] of h.requests.entries()) {
    const path = r.url.split('?')[0];
    const where = `request ${i + 1} (${r.method} ${path})`;
    // The push channel's address carries the publishable key as its apikey parameter: the protocol asks so.
    places.push(place('request', `${where} URL`, r.url, path === '/realtime/v1/websocket' ? [ANON_KEY] : []));
    for (let k = 0; k < r.headers.length; k += 2) {
      const allowed = headerAllows(path, r.headers[k].toLowerCase());
      places.push(place('header', `${where} header ${r.headers[k]}`, r.headers[k + 1], allowed));
    }
    // Backend function bodies carry the device token by design; nothing else may.
    places.push(place('body', `${where} body`, r.body, path.startsWith('/rest/v1/rpc/') ? [DEVICE_TOKEN] : []));
  }
  return places;
}

/** Child argv as the fakes recorded it, and each distinct argv sampled in the agent's process group. */
function argvPlaces() {
  const recorded = h.callFiles().map((c) =>
    place('argv', `argv recorded by the fake ${c.tool} (bin/${c.tool}.calls)`, c.lines.join('\n')));
  // The caffeinate fake's sleeps come and go: each distinct argv counts once, named by its first pid.
  const distinct = new Map();
  for (const p of h.sampledProcesses()) {
    const line = p.argv.join(' ');
    if (!distinct.has(line)) distinct.set(line, place('argv', `/proc/${p.pid}/cmdline (${basename(p.argv[0])})`, line));
  }
  return { recorded, sampled: [...distinct.values()] };
}

function lineCount(text) {
  return String(text).split('\n').filter(Boolean).length;
}

/** Every place searched, and how many of each kind for the report. */
function searchedPlaces() {
  const finalTree = readTree(h.dir, h.writable);
  const argv = argvPlaces();
  const log = readFileSync(h.agentLog);
  const { tickets, captures } = evidence.backend;
  const places = [
    ...filePlaces(evidence.pairedTree, 'while paired'),
    ...filePlaces(finalTree, 'at the end'),
    place('bundle', evidence.bundle.where, evidence.bundle.text),
    ...argv.recorded,
    ...argv.sampled,
    place('log', 'agent standard error (agent.log)', log),
    ...tickets.map((k) => place('ticket', `support ticket ${k.id ?? k.subject}`, JSON.stringify(k))),
    ...captures.map((c, i) => place('capture', `usage event ${i + 1} (${c.event})`, JSON.stringify(c))),
    ...requestPlaces(),
  ];
  const counts = {
    'files (while paired)': evidence.pairedTree.length,
    'files (at the end)': finalTree.length,
    'argv lines (recorded by fakes)': argv.recorded.reduce((n, p) => n + lineCount(p.text), 0),
    'argv lines (sampled processes)': argv.sampled.length,
    'log lines (agent stderr)': lineCount(log),
    tickets: tickets.length,
    captures: captures.length,
    'requests (URL, headers, body)': h.requests.length,
  };
  return { places, counts, finalTree };
}

/** Enough was collected for an empty result to mean something. */
function assertCoverage(counts) {
  const processes = h.sampledProcesses();
  const agentPids = new Set(processes.filter((p) => p.agent).map((p) => p.pid));
  for (const pid of [h.agent.pid, evidence.relaunchedPid]) assert.ok(agentPids.has(pid), `agent ${pid} was sampled`);
  for (const p of processes.filter((q) => q.agent)) assert.equal(p.argv.length, 1, `agent ${p.pid} runs without arguments`);
  const tools = new Set(h.callFiles().map((c) => c.tool));
  for (const tool of ['xdg-open', 'login-shell']) {
    assert.ok(tools.has(tool), `${tool} was run`);
  }
  const ticket = evidence.backend.tickets.find((k) => k.subject === run.ticketSubject);
  assert.ok(ticket?.diagnostics, 'the ticket and its diagnostics');
  assert.ok(counts.captures > 0, 'usage events reached the backend');
  for (const path of ['/rest/v1/rpc/fetch_commands', '/functions/v1/submit-support-ticket', '/capture/', '/latest.json']) {
    assert.ok(h.requests.some((r) => r.url.startsWith(path)), `the agent requested ${path}`);
  }
  assert.ok(counts['log lines (agent stderr)'] > 0, 'the agent logged');
}

/** The search finds each secret where it is kept by design, so finding none elsewhere is no slip of the search. */
function assertSearchFindsRecords(finalTree) {
  const finds = (text, name) =>
    findSecrets([place('control', 'control', text)], h.secrets.filter((s) => s.name === name)).length > 0;
  const paired = (file) => evidence.pairedTree.find((f) => f.path === file)?.data ?? '';
  const rpcBodies = Buffer.concat(h.requests.filter((r) => r.url.startsWith('/rest/v1/rpc/')).map((r) => r.body));
  const controls = [
    [paired(join(h.dataDir, 'pairing.json')), DEVICE_TOKEN, 'pairing.json'],
    [paired(join(h.home, '.orvanta', 'config')), ANON_KEY, '~/.orvanta/config'],
    [paired(h.launchPage), FIRST_BRIDGE_TOKEN, 'the first launch page'],
    [finalTree.find((f) => f.path === h.launchPage)?.data ?? '', NEXT_BRIDGE_TOKEN, 'the second launch page'],
    [rpcBodies, DEVICE_TOKEN, 'the RPC bodies'],
  ];
  for (const [text, name, where] of controls) assert.ok(finds(text, name), `the search finds the ${name} in ${where}`);
}

step('no secret in what the agent wrote, ran, logged or sent', async (t) => {
  assert.ok(evidence.backend && evidence.pairedTree && evidence.bundle, 'the walk collected what is searched');
  const names = h.secrets.map((s) => s.name).sort();
  assert.deepEqual(names, [ANON_KEY, FIRST_BRIDGE_TOKEN, DEVICE_TOKEN, NEXT_BRIDGE_TOKEN, SESSION_TOKEN].sort());
  const { places, counts, finalTree } = searchedPlaces();
  const summary = Object.entries(counts).map(([k, v]) => `${v} ${k}`).join(', ');
  t.diagnostic(`searched for ${h.secrets.length} secrets: ${summary}`);
  // The list of places stays beside the logs (ORVANTA_E2E_KEEP=1 keeps it).
  writeFileSync(join(h.dir, 'searched.txt'), places.map((p) => `${p.kind}\t${p.where}`).join('\n') + '\n');
  assertCoverage(counts);
  assertSearchFindsRecords(finalTree);

  const findings = findSecrets(places, h.secrets);
  const report = `${findings.length} occurrence(s) of a secret outside the records that hold it:\n${formatFindings(findings)}`;
  assert.ok(findings.length === 0, report);
  t.diagnostic('0 occurrences');
});
