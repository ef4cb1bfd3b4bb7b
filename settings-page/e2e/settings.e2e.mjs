// The settings page in headless Chromium against the real agent and the local reference backend:
// fallback, onboarding with a real pairing, the main page and its actions, a support ticket, unpairing.
// The steps share one agent and run in order; once a step fails, the ones after it are skipped.
//
//   node --test-reporter=spec e2e/settings.e2e.mjs
//   (ORVANTA_DESKTOP_BIN, ORVANTA_DEVBACKEND_BIN and ORVANTA_E2E_OUTPUT choose the binaries and output)

import assert from 'node:assert/strict';
import { mkdirSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';
import { after, before, test } from 'node:test';
import { Harness, OUTPUT_DIR, sleep, waitFor } from './harness.mjs';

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

/** "29:58" or "1:00:00" as seconds. */
function clockSecs(text) {
  return text.split(':').map(Number).reduce((acc, n) => acc * 60 + n, 0);
}

before(async () => {
  try {
    h = new Harness();
    await h.startBackend();
    h.startAgent();
    await h.launchBrowser();
    launch = await h.readLaunchPage();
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
  // The last step normally stops everything; this covers a run cut short.
  if (h) await h.stop();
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
  await page.getByRole('heading', { name: 'Pair this Mac' }).waitFor();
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
  const caffeinate = await waitFor('caffeinate to be started', () => h.calls('caffeinate').at(-1));
  assert.match(caffeinate[0], /-t 1800(\s|$)/);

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
  await card.getByRole('button', { name: 'Confirm unpair' }).click();

  const exit = await Promise.race([h.agent.exit.done, sleep(10_000).then(() => null)]);
  assert.ok(exit, 'the first agent process exits');
  assert.equal(exit.code, 0);
  // The old document keeps its last snapshot and says the agent is gone.
  await page.getByRole('alert').waitFor();
  assert.equal(await region('Pairing').count(), 1);
  const next = await h.readLaunchPage(launch.url);
  assert.notEqual(next.origin, launch.origin, 'the new process serves on a new port');
  const newPid = await waitFor('the new agent to open its settings page', () => h.openerPids().slice(openedBefore).at(-1));
  assert.notEqual(newPid, h.agent.pid);
  process.kill(newPid, 0); // alive
  const code = await waitFor('a new waiting pairing code', async () => {
    const c = await waitingCode();
    return c && c !== run.code ? c : null;
  }, { timeout: CLAIM_SEEN_MS });

  launch = next;
  await page.context().grantPermissions(['clipboard-read', 'clipboard-write'], { origin: launch.origin });
  await openLaunchPage();
  await waitText('the Not paired badge', page.locator('header .badge'), /^Not paired$/);
  await waitText('the new code on the Pairing card', region('Pairing').locator('.status-line'), new RegExp(`Pairing code:\\s+${code}$`));
  await region('Contact support').getByText(/^Pair this Mac first/).waitFor();
}, { pageErrorsExpected: true });

test('every process started by the walk is stopped', { timeout: 30_000 }, async () => {
  if (failed && h) process.stderr.write(`${h.logs()}\n`);
  assert.ok(h, 'the harness started');
  const pids = h.openerPids();
  assert.ok(await h.stop(), 'no process left in the agent or backend groups');
  for (const pid of pids) assert.throws(() => process.kill(pid, 0), `agent ${pid} is gone`);
});
