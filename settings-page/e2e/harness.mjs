// Runs the real agent against the local reference backend in a throw-away home, with recording fakes of
// the desktop tools first on PATH, and drives headless Chromium at its settings page.
//
// Every process started here runs in a process group of its own. The agent relaunches itself (unpair,
// restart) with a plain spawn, so the new agent stays in the group of the one we started: stopping the
// group stops every agent generation and the tools they started.

import { spawn } from 'node:child_process';
import { chmodSync, closeSync, copyFileSync, existsSync, mkdirSync, mkdtempSync, openSync, readFileSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = dirname(fileURLToPath(import.meta.url));
const repo = resolve(here, '../..');

export const CHROMIUM = process.env.ORVANTA_E2E_CHROMIUM || '/usr/bin/chromium';
export const OUTPUT_DIR = resolve(process.env.ORVANTA_E2E_OUTPUT || join(here, '..', 'e2e-output'));

const DEVBACKEND_START_MS = 10_000;
const LAUNCH_PAGE_MS = 15_000;
const GROUP_STOP_MS = 6_000;

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/** Polls `probe` until it returns something other than undefined/false/null; bounded by `timeout`. */
export async function waitFor(what, probe, { timeout = 10_000, interval = 200 } = {}) {
  const deadline = Date.now() + timeout;
  let lastError;
  while (Date.now() < deadline) {
    try {
      const v = await probe();
      if (v !== undefined && v !== false && v !== null) return v;
    } catch (e) {
      lastError = e;
    }
    await sleep(interval);
  }
  throw new Error(`timed out after ${timeout} ms waiting for ${what}${lastError ? ` (last error: ${lastError.message})` : ''}`);
}

function requiredBinary(variable, fallback) {
  const path = process.env[variable] || fallback;
  if (!existsSync(path)) throw new Error(`${variable}: ${path} not found (build it, or set ${variable})`);
  return path;
}

function groupAlive(pgid) {
  try {
    process.kill(-pgid, 0);
    return true;
  } catch {
    return false;
  }
}

function signalGroup(pgid, signal) {
  try {
    process.kill(-pgid, signal);
  } catch {
    // Already gone.
  }
}

/** SIGTERM, then SIGKILL for whatever is left after `ms`; resolves once the group is empty (or gives up). */
async function stopGroup(pgid, ms = GROUP_STOP_MS) {
  if (!groupAlive(pgid)) return true;
  signalGroup(pgid, 'SIGTERM');
  const deadline = Date.now() + ms;
  while (groupAlive(pgid) && Date.now() < deadline) await sleep(100);
  if (!groupAlive(pgid)) return true;
  signalGroup(pgid, 'SIGKILL');
  const hard = Date.now() + 2_000;
  while (groupAlive(pgid) && Date.now() < hard) await sleep(50);
  return !groupAlive(pgid);
}

/** Follows a child's exit without keeping the event loop alive. */
function trackExit(child) {
  const state = { code: null, signal: null, exited: false };
  state.done = new Promise((r) => child.once('exit', (code, signal) => {
    Object.assign(state, { code, signal, exited: true });
    r(state);
  }));
  child.unref();
  return state;
}

function tail(file, lines = 40) {
  try {
    return readFileSync(file, 'utf8').trimEnd().split('\n').slice(-lines).join('\n');
  } catch {
    return '(none)';
  }
}

export class Harness {
  constructor() {
    this.desktopBin = requiredBinary('ORVANTA_DESKTOP_BIN', join(repo, 'build/apps/desktop/orvanta-desktop'));
    this.devbackendBin = requiredBinary('ORVANTA_DEVBACKEND_BIN', join(repo, 'build/tools/devbackend/devbackend'));
    this.dir = mkdtempSync(join(tmpdir(), 'orvanta-e2e-'));
    this.groups = new Set();
    this.browser = null;
    for (const sub of ['home', 'data', 'runtime', 'config', 'bin']) mkdirSync(join(this.dir, sub), { mode: 0o700 });
    this.bin = join(this.dir, 'bin');
    this.dataDir = join(this.dir, 'data', 'com.orvanta.desktop');
    this.launchPage = join(this.dir, 'runtime', 'com.orvanta.desktop', 'settings.html');
    this.installFakes();
    // A crash or Ctrl-C must not leave agents behind: kill the groups synchronously on the way out.
    this.onExit = () => {
      for (const g of this.groups) signalGroup(g, 'SIGKILL');
    };
    // Node exits on these signals without an 'exit' event unless someone listens.
    this.onSignal = (signal) => {
      process.stderr.write(`e2e: ${signal}, stopping the agent and the backend\n`);
      this.onExit();
      if (!process.env.ORVANTA_E2E_KEEP) rmSync(this.dir, { recursive: true, force: true });
      process.exit(128 + (signal === 'SIGINT' ? 2 : signal === 'SIGHUP' ? 1 : 15));
    };
    process.on('exit', this.onExit);
    for (const s of ['SIGINT', 'SIGTERM', 'SIGHUP']) process.on(s, this.onSignal);
  }

  installFakes() {
    const shared = join(repo, 'apps/desktop/tests/fakes');
    // The shared fakes record beside themselves, so they are copied rather than run from the source tree.
    for (const name of ['record.sh', 'osascript', 'pmset', 'killall']) copyFileSync(join(shared, name), join(this.bin, name));
    for (const name of ['xdg-open', 'caffeinate']) copyFileSync(join(here, 'fakes', name), join(this.bin, name));
    for (const name of ['osascript', 'pmset', 'killall', 'xdg-open', 'caffeinate']) chmodSync(join(this.bin, name), 0o755);
  }

  /** Lines a fake recorded, oldest first, each split at tabs. */
  calls(tool) {
    const file = join(this.bin, `${tool}.calls`);
    if (!existsSync(file)) return [];
    return readFileSync(file, 'utf8').split('\n').filter(Boolean).map((l) => l.split('\t'));
  }

  /** The agent pids that ran xdg-open, in order. */
  openerPids() {
    return this.calls('xdg-open').map((c) => Number(c[0]));
  }

  async startBackend() {
    const log = openSync(join(this.dir, 'devbackend.log'), 'a');
    const child = spawn(this.devbackendBin, ['--port', '0'], { detached: true, stdio: ['ignore', 'pipe', log] });
    closeSync(log);
    this.groups.add(child.pid);
    this.backendPgid = child.pid;
    const exit = trackExit(child);
    const lines = createInterface({ input: child.stdout });
    const vars = {};
    const ready = new Promise((resolveReady) => {
      lines.on('line', (line) => {
        const m = /^(ORVANTA_SUPABASE_URL|ORVANTA_SUPABASE_ANON_KEY)=(.*)$/.exec(line);
        if (m) vars[m[1]] = m[2];
        if (vars.ORVANTA_SUPABASE_URL && vars.ORVANTA_SUPABASE_ANON_KEY) resolveReady(true);
      });
    });
    const ok = await Promise.race([ready, exit.done.then(() => false), sleep(DEVBACKEND_START_MS).then(() => false)]);
    if (!ok) throw new Error(`devbackend did not print its address within ${DEVBACKEND_START_MS} ms:\n${tail(join(this.dir, 'devbackend.log'))}`);
    // The stream stays drained so the backend never blocks on a full pipe.
    child.stdout.resume();
    this.backendUrl = vars.ORVANTA_SUPABASE_URL;
    this.backendKey = vars.ORVANTA_SUPABASE_ANON_KEY;
    if (!/^http:\/\/127\.0\.0\.1:\d+$/.test(this.backendUrl)) throw new Error(`devbackend is not on loopback: ${this.backendUrl}`);
  }

  agentEnv() {
    const url = this.backendUrl;
    return {
      PATH: `${this.bin}:/usr/bin:/bin`,
      HOME: join(this.dir, 'home'),
      XDG_DATA_HOME: join(this.dir, 'data'),
      XDG_RUNTIME_DIR: join(this.dir, 'runtime'),
      XDG_CONFIG_HOME: join(this.dir, 'config'),
      LANG: 'C.UTF-8',
      ORVANTA_SUPABASE_URL: url,
      ORVANTA_SUPABASE_ANON_KEY: this.backendKey,
      ORVANTA_DASHBOARD_URL: `${url}/dashboard`,
      ORVANTA_DOWNLOAD_URL: `${url}/dashboard`,
      ORVANTA_UPDATE_MANIFEST_URL: `${url}/latest.json`,
      ORVANTA_POSTHOG_HOST: url,
      ORVANTA_POSTHOG_KEY: 'phc_e2e_local',
    };
  }

  /** Starts the agent; both it and any agent it relaunches write to agent.log. */
  startAgent() {
    const log = openSync(join(this.dir, 'agent.log'), 'a');
    const child = spawn(this.desktopBin, [], { detached: true, cwd: this.dir, env: this.agentEnv(), stdio: ['ignore', log, log] });
    closeSync(log);
    this.groups.add(child.pid);
    this.agentPgid = child.pid;
    this.agent = { pid: child.pid, exit: trackExit(child) };
    return this.agent;
  }

  /** The page address the launch page redirects to, once it differs from `previous`. */
  async readLaunchPage(previous = null) {
    return waitFor('the agent to write its launch page', () => {
      if (!existsSync(this.launchPage)) return null;
      const html = readFileSync(this.launchPage, 'utf8');
      const m = /location\.replace\("(http:\/\/127\.0\.0\.1:\d+\/index\.html#token=[^"]+)"\)/.exec(html);
      if (!m || m[1] === previous) return null;
      const mode = statSync(this.launchPage).mode & 0o777;
      if (mode !== 0o600) throw new Error(`launch page mode is ${mode.toString(8)}, expected 600`);
      const url = new URL(m[1]);
      return { url: m[1], origin: url.origin, plain: `${url.origin}/index.html` };
    }, { timeout: LAUNCH_PAGE_MS });
  }

  /** A call to the devbackend's control API; throws on a non-2xx answer. */
  async control(method, path, body) {
    const res = await fetch(`${this.backendUrl}${path}`, {
      method,
      headers: { apikey: this.backendKey, 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
      signal: AbortSignal.timeout(5_000),
    });
    const text = await res.text();
    if (!res.ok) throw new Error(`${method} ${path}: ${res.status} ${text}`);
    return text ? JSON.parse(text) : null;
  }

  async launchBrowser() {
    this.browser = await chromium.launch({
      executablePath: CHROMIUM,
      headless: true,
      timeout: 30_000,
      args: [
        '--no-sandbox',
        '--disable-gpu',
        '--disable-dev-shm-usage',
        '--disable-background-networking',
        '--disable-component-update',
        '--disable-sync',
        '--no-first-run',
        '--no-default-browser-check',
        // The page only ever talks to 127.0.0.1; no host name should resolve to anywhere else.
        '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1',
      ],
    });
    return this.browser;
  }

  /** Log tails for a failure report. */
  logs() {
    return `--- agent.log (tail) ---\n${tail(join(this.dir, 'agent.log'))}\n--- devbackend.log (tail) ---\n${tail(join(this.dir, 'devbackend.log'))}`;
  }

  /** Stops the browser and every process group; true when nothing is left running. */
  async stop() {
    if (this.browser) await Promise.race([this.browser.close().catch(() => {}), sleep(10_000)]);
    let clean = true;
    // Agents first, so their offline beacon still finds the backend.
    const order = [this.agentPgid, this.backendPgid].filter(Boolean);
    for (const g of order) {
      if (await stopGroup(g)) this.groups.delete(g);
      else clean = false;
    }
    process.off('exit', this.onExit);
    for (const s of ['SIGINT', 'SIGTERM', 'SIGHUP']) process.off(s, this.onSignal);
    if (clean && !process.env.ORVANTA_E2E_KEEP) rmSync(this.dir, { recursive: true, force: true });
    return clean;
  }
}
