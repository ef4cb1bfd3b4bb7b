// @supabase/realtime-js itself against devbackend's Realtime endpoint, speaking vsn 1.0.0 as the agent does: a
// join, the database's nudges on a device's own topic (and never on another's), a broadcast one client sends to
// another, heartbeats, the key check, and a rejoin after devbackend restarts on the same port. devbackend runs as
// a program (DEVBACKEND_BIN, or the build's own) with a database file, so the restarted one knows the device.
// Node 20 has no WebSocket of its own: `ws` is the transport realtime-js names for it.
import { spawn } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { fileURLToPath } from 'node:url';

import { RealtimeClient } from '@supabase/realtime-js';
import WebSocket from 'ws';

const here = dirname(fileURLToPath(import.meta.url));
const BIN = process.env.DEVBACKEND_BIN ?? join(here, '..', '..', '..', '..', 'build', 'tools', 'devbackend', 'devbackend');
const KEY = `orvanta-test-${randomBytes(8).toString('hex')}`;
const START_TIMEOUT_MS = 10_000;
const WAIT_MS = 5_000;

const dir = mkdtempSync(join(tmpdir(), 'realtime-js-'));
const dbPath = join(dir, 'devbackend.db');
let backend;
let url;
let port = '0';

function startBackend() {
  assert.ok(existsSync(BIN), `no devbackend at ${BIN}; build it or set DEVBACKEND_BIN`);
  const child = spawn(BIN, ['--port', port, '--db', dbPath], {
    env: { PATH: process.env.PATH, ORVANTA_DEVBACKEND_ANON_KEY: KEY },
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  return new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error(`devbackend printed no start-up lines: ${out}`)), START_TIMEOUT_MS);
    child.once('exit', (code) => reject(new Error(`devbackend exited with ${code}`)));
    child.stdout.on('data', (chunk) => {
      out += chunk;
      const found = /^ORVANTA_SUPABASE_URL=(.*)$/m.exec(out);
      if (found && out.includes('\ndashboard: ')) {
        clearTimeout(timer);
        resolve({ child, url: found[1] });
      }
    });
  });
}

function stopBackend(child) {
  return new Promise((resolve) => {
    if (child.exitCode !== null) return resolve();
    child.once('exit', () => resolve());
    child.kill('SIGTERM');
  });
}

// Resolves once check() holds, polling every 20 ms for at most WAIT_MS.
async function until(what, check) {
  const deadline = Date.now() + WAIT_MS;
  while (!check()) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

async function call(path, body, method = 'POST') {
  const res = await fetch(`${url}${path}`, {
    method,
    headers: { apikey: KEY, Authorization: `Bearer ${KEY}`, 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  return res.status === 204 ? null : res.json();
}

// A paired device through the agent's functions and the control API's claim: its id and token.
async function pairDevice(name) {
  const claim = createHash('sha256').update(`${name}-claim`).digest('hex');
  const code = await call('/rest/v1/rpc/start_pairing', {
    p_device_name: name,
    p_platform: 'linux',
    p_claim_token_hash: claim,
  });
  await call('/control/claim', { code });
  const [row] = await call('/rest/v1/rpc/check_pairing', { p_code: code, p_claim_token_hash: claim });
  return { id: row.device_id, token: row.device_token };
}

// The topic the agent derives from its token; the database derives the same from the token's digest.
function topicOf(token) {
  const digest = createHash('sha256').update(token).digest('hex');
  return `device:${createHash('sha256').update(`orvanta-nudge:${digest}`).digest('hex')}`;
}

function client(options = {}) {
  return new RealtimeClient(`${url}/realtime/v1`, {
    params: { apikey: KEY },
    vsn: '1.0.0',
    transport: WebSocket,
    timeout: 2_000,
    reconnectAfterMs: () => 100,
    ...options,
  });
}

// A channel on topic whose broadcasts (any event) are collected; resolves once subscribed.
function listen(rt, topic, seen, statuses = []) {
  const channel = rt.channel(topic, { config: { broadcast: { self: false, ack: false }, private: false } });
  channel.on('broadcast', { event: '*' }, (message) => seen.push(message));
  return new Promise((resolve, reject) => {
    channel.subscribe((status, err) => {
      statuses.push(status);
      if (status === 'SUBSCRIBED') resolve(channel);
      if (status === 'CHANNEL_ERROR' && statuses.filter((s) => s === 'SUBSCRIBED').length === 0)
        reject(err ?? new Error(status));
    });
  });
}

before(async () => {
  ({ child: backend, url } = await startBackend());
  port = new URL(url).port;
});

after(async () => {
  if (backend) await stopBackend(backend);
  rmSync(dir, { recursive: true, force: true });
});

test('a device topic gets the nudges of its own device only, and broadcasts clients send', async () => {
  const mac = await pairDevice('Mac');
  const other = await pairDevice('Other');
  const rt = client();
  const seen = [];
  const otherSeen = [];
  try {
    await listen(rt, topicOf(mac.token), seen);
    await listen(rt, topicOf(other.token), otherSeen);

    const queued = await call('/control/commands', { device_id: mac.id, action: 'lock' });
    await until('the commands nudge', () => seen.length === 1);
    assert.deepEqual(seen[0], { type: 'broadcast', event: 'commands', payload: {} });

    await call(`/control/commands/${queued.id}/cancel`, {});
    await until('the cancel nudge', () => seen.length === 2);
    assert.equal(seen[1].event, 'commands');

    await call(`/control/devices/${mac.id}/rename`, { display_name: 'Kitchen' });
    await until('the rename nudge', () => seen.length === 3);
    assert.equal(seen[2].event, 'device');
    assert.deepEqual(otherSeen, [], 'nothing reached the other device');

    // Anyone who knows a topic may broadcast on it: a nudge is only a hint to ask.
    const sender = client();
    try {
      const channel = sender.channel(topicOf(mac.token), { config: { broadcast: { ack: true }, private: false } });
      await new Promise((resolve) => channel.subscribe((s) => s === 'SUBSCRIBED' && resolve()));
      assert.equal(await channel.send({ type: 'broadcast', event: 'commands', payload: { any: 'thing' } }), 'ok');
      await until('the client broadcast', () => seen.length === 4);
      assert.deepEqual(seen[3].payload, { any: 'thing' });
    } finally {
      await sender.removeAllChannels();
      sender.disconnect();
    }
  } finally {
    await rt.removeAllChannels();
    rt.disconnect();
  }
});

test('heartbeats are answered', async () => {
  const beats = [];
  const rt = client({ heartbeatIntervalMs: 100, heartbeatCallback: (status) => beats.push(status) });
  try {
    await listen(rt, 'device:heartbeats', []);
    await until('three answered heartbeats', () => beats.filter((b) => b === 'ok').length >= 3);
    assert.ok(!beats.includes('timeout'), beats.join(','));
  } finally {
    await rt.removeAllChannels();
    rt.disconnect();
  }
});

test('a private channel is refused, and so is a wrong key', async () => {
  const rt = client();
  try {
    const channel = rt.channel('device:private', { config: { private: true } });
    const status = await new Promise((resolve) =>
      channel.subscribe((s) => (s === 'CHANNEL_ERROR' || s === 'SUBSCRIBED') && resolve(s)),
    );
    assert.equal(status, 'CHANNEL_ERROR');
  } finally {
    await rt.removeAllChannels();
    rt.disconnect();
  }
  const answer = await new Promise((resolve) => {
    const ws = new WebSocket(`${url.replace('http', 'ws')}/realtime/v1/websocket?apikey=wrong&vsn=1.0.0`);
    ws.on('unexpected-response', (req, res) => {
      resolve(res.statusCode);
      req.destroy();
    });
    ws.on('open', () => resolve('open'));
    ws.on('error', () => {});
  });
  assert.equal(answer, 401);
});

test('a channel joins again after devbackend restarts, and nudges reach it', async () => {
  const mac = await pairDevice('Restarted Mac');
  const rt = client();
  const seen = [];
  const statuses = [];
  try {
    await listen(rt, topicOf(mac.token), seen, statuses);
    await stopBackend(backend);
    ({ child: backend, url } = await startBackend());
    await until('the second join', () => statuses.filter((s) => s === 'SUBSCRIBED').length >= 2);
    await call('/control/commands', { device_id: mac.id, action: 'lock' });
    await until('a nudge after the restart', () => seen.length === 1);
    assert.equal(seen[0].event, 'commands');
  } finally {
    await rt.removeAllChannels();
    rt.disconnect();
  }
});
