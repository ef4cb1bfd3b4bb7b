// The dashboard in headless Chromium against devbackend and the real agent on a private Linux desktop (its own
// system and session buses, logind from python3-dbusmock with a screen locker, a real PulseAudio): an owner signs
// up, pairs the agent's code, sees the computer online, locks it, starts and cancels a delayed Lock + Sleep (the
// countdown shows on both sides), keeps it awake with the lid closed, renames it and removes it — and the agent
// follows each step. Screenshots at 1280 and 390 px wide, light and dark, go to ORVANTA_E2E_OUTPUT/dashboard.
// The steps share one agent and run in order; once a step fails, the ones after it are skipped.
//
//   node --test-reporter=spec e2e/walk.e2e.mjs
//   (ORVANTA_DESKTOP_BIN, ORVANTA_DEVBACKEND_BIN and ORVANTA_E2E_OUTPUT as for the settings page's walk)

import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { Harness, OUTPUT_DIR, waitFor } from '../../settings-page/e2e/harness.mjs';

// The agent checks a claim every 3 s; commands arrive at once over the push channel (at worst within a 2 s poll);
// a removal is noticed at the next heartbeats. The bounds leave room for a busy machine.
const CLAIM_SEEN_MS = 20_000;
const COMMAND_MS = 15_000;
const UI_MS = 10_000;
const FOLLOW_MS = 20_000;
const UNPAIR_MS = 60_000;
const STEP_MS = 90_000;
const SHOTS = join(OUTPUT_DIR, 'dashboard');
const WIDTHS = [1280, 390];

const EMAIL = `owner-${process.pid}@example.com`;
const PASSWORD = `walk-${process.pid}-${Date.now()}`;
const NEW_NAME = 'Walk computer';

let h;
let browser;
let page;
let agentPage;
let failed = false;
const pageErrors = [];

/** A step of the walk; after a failure the rest are skipped, each with the reason. */
function step(name, body) {
  test(name, { timeout: STEP_MS }, async (t) => {
    if (failed) {
      t.skip('an earlier step failed');
      return;
    }
    try {
      await body();
    } catch (e) {
      failed = true;
      if (h) process.stderr.write(`${h.logs()}\n`);
      throw e;
    }
  });
}

/** The agent's log lines so far. */
function agentLines() {
  try {
    return readFileSync(h.agentLog, 'utf8').split('\n');
  } catch {
    return [];
  }
}

const card = () => page.locator('section.card.device');
const historyRow = (action) => card().locator('tr', { has: page.locator('td.h-action', { hasText: action }) }).first();
const stateOf = async (action) => (await historyRow(action).locator('.state').textContent())?.trim();

/** The agent's own settings page: a row's value in one of its cards. */
function agentRow(cardTitle, label) {
  return agentPage.getByRole('region', { name: cardTitle, exact: true }).locator('dl.row')
    .filter({ has: agentPage.locator('dt', { hasText: new RegExp(`^${label}$`) }) }).locator('dd');
}

async function screenshots(name) {
  mkdirSync(SHOTS, { recursive: true });
  for (const scheme of ['light', 'dark']) {
    await page.emulateMedia({ colorScheme: scheme });
    for (const width of WIDTHS) {
      await page.setViewportSize({ width, height: 900 });
      await page.screenshot({ path: join(SHOTS, `${name}-${width}-${scheme}.png`), fullPage: true });
    }
  }
  await page.emulateMedia({ colorScheme: 'light' });
  await page.setViewportSize({ width: 1280, height: 900 });
}

before(async () => {
  h = new Harness();
  await h.desktop.start({ locker: true });
  await h.startBackend();
  // The agent talks to devbackend itself: its push channel is a WebSocket, which the recording pass-through
  // in front of the backend does not carry.
  h.agentBackendUrl = h.backendUrl;
  // Onboarding is the settings page's walk; here the agent's page opens on its main view.
  mkdirSync(h.dataDir, { recursive: true, mode: 0o700 });
  writeFileSync(join(h.dataDir, 'onboarding_complete'), '');
  h.startAgent();
  browser = await h.launchBrowser();
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  page = await context.newPage();
  page.on('pageerror', (e) => pageErrors.push(String(e)));
  page.on('console', (m) => {
    if (m.type() === 'error' && !/favicon/.test(m.location()?.url ?? '')) pageErrors.push(m.text());
  });
});

after(async () => {
  const clean = h ? await h.stop() : true;
  h?.dispose();
  assert.ok(clean, 'every process the walk started has ended');
});

step('an owner signs up and sees the empty list', async () => {
  await page.goto(`${h.backendUrl}/`);
  await page.getByRole('group', { name: 'Account' }).getByRole('button', { name: 'Create account' }).click();
  await page.getByLabel('E-mail').fill(EMAIL);
  await page.getByLabel('Password').fill(PASSWORD);
  await page.locator('form').getByRole('button', { name: 'Create account' }).click();
  await page.getByRole('heading', { name: 'Pair a device' }).waitFor({ timeout: UI_MS });
  await page.getByRole('button', { name: 'Sign out' }).waitFor({ timeout: UI_MS });
});

step("the agent's pairing code pairs it and the computer shows online", async () => {
  const code = await waitFor('the pairing code in the agent log', () => {
    for (const l of agentLines()) {
      const m = /pairing: code = (\d{6})/.exec(l);
      if (m) return m[1];
    }
    return null;
  }, { timeout: CLAIM_SEEN_MS });
  // Pasted as the agent shows it: the field keeps the digits.
  await page.getByLabel('Pairing code').fill(`Pairing code: ${code}`);
  assert.equal(await page.getByLabel('Pairing code').inputValue(), code);
  await page.getByRole('button', { name: 'Pair', exact: true }).click();
  await waitFor('the agent to store its pairing', () => agentLines().some((l) => l.includes('pairing: stored token')),
    { timeout: CLAIM_SEEN_MS });
  await card().locator('.status.online').waitFor({ timeout: CLAIM_SEEN_MS });
  assert.match(await card().locator('.device-name').textContent(), /\S/);
  assert.match(await card().locator('.facts').textContent(), /Platform\s*Linux/);
  // The agent's own page, from its launch page, shows what the dashboard starts below.
  const launch = await h.readLaunchPage();
  agentPage = await page.context().newPage();
  await agentPage.goto(launch.url);
  await agentRow('Current session', 'Pending action').waitFor({ timeout: UI_MS });
  await screenshots('online');
});

step('Lock: the history says succeeded and logind saw the session locked', async () => {
  const before = h.desktop.calls('Lock', h.desktop.sessionPath);
  await card().getByRole('button', { name: 'Lock', exact: true }).click();
  await waitFor('Lock to succeed', async () => (await stateOf('Lock')) === 'Succeeded', { timeout: COMMAND_MS });
  assert.equal(h.desktop.calls('Lock', h.desktop.sessionPath), before + 1);
  assert.ok(h.desktop.lockedHint(), 'the session reports itself locked');
});

step('Lock + Sleep after 1 min: the countdown shows on both sides, Cancel cancels both', async () => {
  const suspends = h.desktop.calls('Suspend');
  await card().getByRole('group', { name: 'Delay' }).getByRole('button', { name: '1 min' }).click();
  await card().getByRole('button', { name: 'Lock + Sleep after 1 min' }).click();
  const clock = card().locator('.countdown .countdown-clock');
  await clock.waitFor({ timeout: COMMAND_MS });
  const pending = agentRow('Current session', 'Pending action');
  await waitFor('the agent to hold the pending action', async () => /^Lock \+ Sleep in (1:00|0:[0-5]\d)$/.test(
    (await pending.textContent())?.trim() ?? ''), { timeout: COMMAND_MS });
  const first = (await clock.textContent()).trim();
  assert.match(first, /^(1:00|0:[0-5]\d)$/);
  await waitFor('the countdown to tick', async () => (await clock.textContent()).trim() !== first, { timeout: 5_000 });
  await screenshots('countdown');
  await card().locator('.countdown').getByRole('button', { name: /^Cancel / }).click();
  await waitFor('the agent to drop the pending action', async () => (await pending.textContent())?.trim() === 'None',
    { timeout: COMMAND_MS });
  await waitFor('the history to say cancelled', async () => (await stateOf('Lock + Sleep after 1 min')) === 'Cancelled',
    { timeout: COMMAND_MS });
  await card().locator('.countdown').waitFor({ state: 'detached', timeout: UI_MS });
  assert.equal(h.desktop.calls('Suspend'), suspends, 'the cancelled action never suspended');
});

step('keep awake 30 min with the lid closed: the card shows it, logind holds the lid switch', async () => {
  await card().getByLabel('Keep awake with the lid closed').check();
  await card().getByRole('button', { name: 'Keep awake for 30 min' }).click();
  await waitFor('the lid-switch inhibitor', () => h.desktop.inhibitors().includes("'sleep:idle:handle-lid-switch', 'Orvanta'"),
    { timeout: COMMAND_MS });
  await waitFor('the card to show the session', async () => /Keep awake\s*Until .* · (30|29) min left · lid closed/.test(
    await card().locator('.facts').textContent()), { timeout: FOLLOW_MS });
  await screenshots('keep-awake');
});

step("rename: the agent's name follows", async () => {
  await card().getByRole('button', { name: /^Rename / }).click();
  await card().getByLabel('Display name').fill(NEW_NAME);
  await card().getByRole('button', { name: 'Save' }).click();
  await card().locator('.device-name', { hasText: NEW_NAME }).waitFor({ timeout: UI_MS });
  await waitFor("the agent's name", async () => (await agentRow('Pairing', 'Display name').textContent())?.trim() === NEW_NAME,
    { timeout: FOLLOW_MS });
  await screenshots('history');
});

step('remove: the dashboard asks first, then the agent unpairs itself', async () => {
  await card().getByRole('button', { name: `Remove device ${NEW_NAME}` }).click();
  await card().getByRole('group', { name: 'Remove device' }).getByRole('button', { name: /Remove/ }).click();
  await card().waitFor({ state: 'detached', timeout: UI_MS });
  await waitFor('the agent to unpair itself', () => agentLines().some((l) => /auto-unpair|unpaired/.test(l)),
    { timeout: UNPAIR_MS });
  assert.deepEqual(pageErrors, [], 'the dashboard logged no errors');
});
