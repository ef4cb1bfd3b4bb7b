// Runs the real agent against the local reference backend in a throw-away home, with recording fakes of
// the desktop tools first on PATH, and drives headless Chromium at its settings page. The agent reaches the
// backend through a recording pass-through, and the argv of every process in its group is sampled, so a walk
// can tell what the agent sent, ran and wrote.
//
// Every process started here runs in a process group of its own. The agent relaunches itself (unpair,
// restart) with a plain spawn, so the new agent stays in the group of the one we started: stopping the
// group stops every agent generation and the tools they started.

import { spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import {
  chmodSync, closeSync, copyFileSync, existsSync, mkdirSync, mkdtempSync, openSync, readdirSync, readFileSync, readlinkSync,
  realpathSync, rmSync, statSync,
} from 'node:fs';
import { createServer, request as httpRequest } from 'node:http';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { Desktop } from './desktop.mjs';
import { mask } from './secrets.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const repo = resolve(here, '../..');

export const CHROMIUM = process.env.ORVANTA_E2E_CHROMIUM || '/usr/bin/chromium';
export const OUTPUT_DIR = resolve(process.env.ORVANTA_E2E_OUTPUT || join(here, '..', 'e2e-output'));

const DEVBACKEND_START_MS = 10_000;
const LAUNCH_PAGE_MS = 15_000;
const GROUP_STOP_MS = 6_000;
const SAMPLE_MS = 100;
const UPSTREAM_MS = 25_000;
const RECORDED_BODY_BYTES = 4 << 20;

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

function exeOf(pid) {
  try {
    return readlinkSync(`/proc/${pid}/exe`);
  } catch {
    return null; // already gone
  }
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
    this.desktopExe = realpathSync(this.desktopBin); // as /proc/{pid}/exe names it
    this.devbackendBin = requiredBinary('ORVANTA_DEVBACKEND_BIN', join(repo, 'build/tools/devbackend/devbackend'));
    this.dir = mkdtempSync(join(tmpdir(), 'orvanta-e2e-'));
    this.groups = new Set();
    this.browser = null;
    // { name, value } of every secret the walk has seen; kept out of anything it prints.
    this.secrets = [];
    for (const sub of ['home', 'data', 'runtime', 'config', 'tmp', 'bin']) mkdirSync(join(this.dir, sub), { mode: 0o700 });
    this.bin = join(this.dir, 'bin');
    this.home = join(this.dir, 'home');
    // Everything the agent may write to: HOME (also its working directory), the XDG directories and TMPDIR.
    this.writable = ['home', 'data', 'runtime', 'config', 'tmp'].map((sub) => join(this.dir, sub));
    this.agentLog = join(this.dir, 'agent.log');
    this.dataDir = join(this.dir, 'data', 'com.orvanta.desktop');
    this.launchPage = join(this.dir, 'runtime', 'com.orvanta.desktop', 'settings.html');
    this.installFakes();
    this.desktop = new Desktop(this.dir, this.groups);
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
    const own = ['xdg-open', 'login-shell'];
    for (const name of own) copyFileSync(join(here, 'fakes', name), join(this.bin, name));
    for (const name of ['osascript', 'pmset', 'killall', ...own]) chmodSync(join(this.bin, name), 0o755);
  }

  /** Each fake's recorded calls as { tool, lines }; all.calls repeats the others and is left out. */
  callFiles() {
    return readdirSync(this.bin)
      .filter((f) => f.endsWith('.calls') && f !== 'all.calls')
      .sort()
      .map((f) => ({
        tool: f.slice(0, -'.calls'.length),
        lines: readFileSync(join(this.bin, f), 'utf8').split('\n').filter(Boolean),
      }));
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

  /** Starts the devbackend with a key made for this run, so finding the key anywhere means it was copied there. */
  async startBackend() {
    const key = randomBytes(16).toString('hex');
    const log = openSync(join(this.dir, 'devbackend.log'), 'a');
    // The key goes through the environment: an argv is readable by every user of the machine.
    const child = spawn(this.devbackendBin, ['--port', '0'], {
      detached: true,
      stdio: ['ignore', 'pipe', log],
      env: { ...process.env, ORVANTA_DEVBACKEND_ANON_KEY: key },
    });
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
    if (this.backendKey !== key) throw new Error('devbackend announced another key than the one it was given');
    this.secrets.push({ name: 'anon key', value: key });
    await this.startRecorder();
  }

  /**
   * A loopback pass-through in front of the devbackend for the agent alone (the test's own control calls go
   * straight to the backend): each request's method, path, headers and body are kept in `requests`.
   */
  async startRecorder() {
    const upstream = new URL(this.backendUrl);
    this.requests = [];
    this.recorder = createServer((req, res) => {
      const chunks = [];
      let size = 0;
      req.on('data', (c) => {
        size += c.length;
        if (size <= RECORDED_BODY_BYTES) chunks.push(c);
      });
      req.on('end', () => {
        const body = Buffer.concat(chunks);
        this.requests.push({ method: req.method, url: req.url, headers: req.rawHeaders, body });
        const forward = httpRequest({
          host: upstream.hostname, port: upstream.port, method: req.method, path: req.url, agent: false,
          headers: { ...req.headers, host: upstream.host },
        }, (answer) => {
          res.writeHead(answer.statusCode, answer.headers);
          answer.pipe(res);
        });
        forward.setTimeout(UPSTREAM_MS, () => forward.destroy(new Error('upstream timed out')));
        forward.on('error', () => {
          if (!res.headersSent) res.writeHead(502);
          res.end();
        });
        forward.end(body);
      });
    });
    await new Promise((resolveListen, reject) => {
      this.recorder.once('error', reject);
      this.recorder.listen(0, '127.0.0.1', resolveListen);
    });
    this.agentBackendUrl = `http://127.0.0.1:${this.recorder.address().port}`;
  }

  stopRecorder() {
    if (!this.recorder) return;
    this.recorder.closeAllConnections();
    this.recorder.close();
    this.recorder = null;
  }

  agentEnv() {
    const url = this.agentBackendUrl;
    return {
      PATH: `${this.bin}:/usr/bin:/bin`,
      SHELL: join(this.bin, 'login-shell'),
      HOME: this.home,
      XDG_DATA_HOME: join(this.dir, 'data'),
      XDG_RUNTIME_DIR: join(this.dir, 'runtime'),
      XDG_CONFIG_HOME: join(this.dir, 'config'),
      TMPDIR: join(this.dir, 'tmp'),
      LANG: 'C.UTF-8',
      ORVANTA_SUPABASE_URL: url,
      ORVANTA_SUPABASE_ANON_KEY: this.backendKey,
      ORVANTA_DASHBOARD_URL: `${url}/dashboard`,
      ORVANTA_DOWNLOAD_URL: `${url}/dashboard`,
      ORVANTA_UPDATE_MANIFEST_URL: `${url}/latest.json`,
      ORVANTA_POSTHOG_HOST: url,
      ORVANTA_POSTHOG_KEY: 'phc_e2e_local',
      ...this.desktop.env(),
    };
  }

  /** Starts the agent; both it and any agent it relaunches (and the tools they run) write to agent.log. */
  startAgent() {
    const log = openSync(this.agentLog, 'a');
    const child = spawn(this.desktopBin, [], { detached: true, cwd: this.home, env: this.agentEnv(), stdio: ['ignore', log, log] });
    closeSync(log);
    this.groups.add(child.pid);
    this.agentPgid = child.pid;
    this.agent = { pid: child.pid, exit: trackExit(child) };
    this.startSampler();
    return this.agent;
  }

  /**
   * Reads the argv of every process in the agent's group (every agent generation and the tools they run) ten
   * times a second, keeping each distinct pid and argv. Short-lived tools may be missed; their fakes record.
   */
  startSampler() {
    this.processes = new Map();
    const sample = () => {
      for (const name of readdirSync('/proc')) {
        if (!/^\d+$/.test(name)) continue;
        try {
          const stat = readFileSync(`/proc/${name}/stat`, 'utf8');
          const pgid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[2]);
          if (pgid !== this.agentPgid) continue;
          const argv = readFileSync(`/proc/${name}/cmdline`, 'utf8').split('\0').slice(0, -1);
          if (argv.length === 0) continue; // a zombie, or gone while being read
          // Between spawn and exec a child still shows the agent's argv, so each pid may be seen twice.
          const key = `${name}\0${argv.join('\0')}`;
          if (!this.processes.has(key)) this.processes.set(key, { pid: Number(name), argv, exe: exeOf(name) });
        } catch {
          // Gone between listing and reading.
        }
      }
    };
    sample();
    this.sampler = setInterval(sample, SAMPLE_MS);
    this.sampler.unref();
  }

  /** Every process sampled in the agent's group: { pid, argv, agent }, in the order first seen. */
  sampledProcesses() {
    return [...this.processes.values()].map(({ pid, argv, exe }) => ({ pid, argv, agent: exe === this.desktopExe }));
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

  /**
   * A call to the devbackend's control API; throws on a non-2xx answer. Each call has a connection of its own:
   * an idle keep-alive connection would hold up the backend's stop for seconds.
   */
  async control(method, path, body) {
    const target = new URL(path, this.backendUrl);
    const payload = body === undefined ? undefined : JSON.stringify(body);
    const { status, text } = await new Promise((resolveCall, reject) => {
      const req = httpRequest(target, {
        method, agent: false,
        headers: { apikey: this.backendKey, 'Content-Type': 'application/json' },
      }, (res) => {
        const chunks = [];
        res.on('data', (c) => chunks.push(c));
        res.on('end', () => resolveCall({ status: res.statusCode, text: Buffer.concat(chunks).toString('utf8') }));
        res.on('error', reject);
      });
      req.setTimeout(5_000, () => req.destroy(new Error(`${method} ${path}: no answer within 5 s`)));
      req.on('error', reject);
      req.end(payload);
    });
    if (status < 200 || status > 299) throw new Error(`${method} ${path}: ${status} ${text}`);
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

  /** Log tails for a failure report, with every secret the walk knows of masked. */
  logs() {
    const agent = tail(this.agentLog);
    const backend = tail(join(this.dir, 'devbackend.log'));
    return mask(`--- agent.log (tail) ---\n${agent}\n--- devbackend.log (tail) ---\n${backend}`, this.secrets);
  }

  /** Stops every agent generation and the tools they started; true when none is left. */
  async stopAgents() {
    if (this.sampler) clearInterval(this.sampler);
    if (!this.agentPgid) return true;
    if (!(await stopGroup(this.agentPgid))) return false;
    this.groups.delete(this.agentPgid);
    return true;
  }

  /** Closes the browser first: an agent's bridge would otherwise wait out the page's open connections. */
  async closeBrowser() {
    if (this.browser) await Promise.race([this.browser.close().catch(() => {}), sleep(10_000)]);
    this.browser = null;
  }

  /** Stops the browser, every process group and the recorder; true when nothing is left running. */
  async stop() {
    await this.closeBrowser();
    // Agents first, so their offline beacon still finds the backend.
    let clean = await this.stopAgents();
    if (this.backendPgid && this.groups.has(this.backendPgid)) {
      if (await stopGroup(this.backendPgid)) this.groups.delete(this.backendPgid);
      else clean = false;
    }
    this.stopRecorder();
    // The desktop's buses, logind and sound server, once no agent is left to use them.
    for (const g of [...this.groups]) {
      if (g === this.agentPgid || g === this.backendPgid) continue;
      if (await stopGroup(g)) this.groups.delete(g);
      else clean = false;
    }
    this.desktop.dispose();
    this.clean = clean;
    return clean;
  }

  /** Removes the temporary directory once nothing runs in it (kept with ORVANTA_E2E_KEEP=1). */
  dispose() {
    process.off('exit', this.onExit);
    for (const s of ['SIGINT', 'SIGTERM', 'SIGHUP']) process.off(s, this.onSignal);
    if (this.clean && !process.env.ORVANTA_E2E_KEEP) rmSync(this.dir, { recursive: true, force: true });
  }
}
