// supabase-js itself against devbackend, as the dashboard uses it: sign-up and sign-in (with the refusals it turns
// into messages), the owner's reads and functions, a device's removal, refresh and sign-out. devbackend runs as a
// program on a free loopback port (DEVBACKEND_BIN, or the build's own), with a key of this run given through the
// environment.
import { spawn } from 'node:child_process';
import { randomBytes, createHash } from 'node:crypto';
import { existsSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { fileURLToPath } from 'node:url';

import { createClient } from '@supabase/supabase-js';

const here = dirname(fileURLToPath(import.meta.url));
const BIN = process.env.DEVBACKEND_BIN ?? join(here, '..', '..', '..', '..', 'build', 'tools', 'devbackend', 'devbackend');
const KEY = `orvanta-test-${randomBytes(8).toString('hex')}`;
const START_TIMEOUT_MS = 10_000;
const PASSWORD = 'correct horse battery';

let backend;
let url;

// The first start-up lines, once they are there (bounded).
function startBackend() {
  assert.ok(existsSync(BIN), `no devbackend at ${BIN}; build it or set DEVBACKEND_BIN`);
  const child = spawn(BIN, ['--port', '0'], {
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

class NoRealtime {
  constructor() {
    throw new Error('this test opens no realtime connection');
  }
}

// The agent's side, which supabase-js has no part in: plain requests with the key.
async function agent(fn, args) {
  const res = await fetch(`${url}/rest/v1/rpc/${fn}`, {
    method: 'POST',
    headers: { apikey: KEY, Authorization: `Bearer ${KEY}`, 'Content-Type': 'application/json' },
    body: JSON.stringify(args),
  });
  return { status: res.status, body: res.status === 204 ? null : await res.json() };
}

async function client() {
  const config = await (await fetch(`${url}/config.json`)).json();
  assert.deepEqual(config, { supabaseUrl: url, supabaseAnonKey: KEY, magicLink: false });
  return createClient(config.supabaseUrl, config.supabaseAnonKey, {
    auth: { persistSession: false, autoRefreshToken: false, detectSessionInUrl: false },
    // devbackend has no realtime; Node before 22 has no WebSocket for the client to hold meanwhile.
    realtime: globalThis.WebSocket ? {} : { transport: NoRealtime },
  });
}

before(async () => {
  ({ child: backend, url } = await startBackend());
});

after(() => {
  backend?.kill('SIGTERM');
});

test('an owner signs up, pairs a Mac, commands it, removes it and signs out', async () => {
  const supabase = await client();
  const email = `ada-${randomBytes(4).toString('hex')}@example.test`;

  const signedUp = await supabase.auth.signUp({ email, password: PASSWORD });
  assert.equal(signedUp.error, null);
  assert.equal(signedUp.data.user.email, email);
  assert.ok(signedUp.data.session.access_token);

  const again = await supabase.auth.signUp({ email, password: PASSWORD });
  assert.equal(again.error.message, 'User already registered');
  assert.equal(again.error.code, 'user_already_exists');
  assert.equal(again.error.status, 422);
  const weak = await supabase.auth.signUp({ email: `x${email}`, password: '123' });
  assert.equal(weak.error.code, 'weak_password');
  assert.equal(weak.error.message, 'Password should be at least 6 characters.');

  assert.equal((await supabase.auth.signOut()).error, null);
  const wrong = await supabase.auth.signInWithPassword({ email, password: 'not the password' });
  assert.equal(wrong.error.message, 'Invalid login credentials');
  assert.equal(wrong.error.code, 'invalid_credentials');
  assert.equal(wrong.error.status, 400);
  const signedIn = await supabase.auth.signInWithPassword({ email: email.toUpperCase(), password: PASSWORD });
  assert.equal(signedIn.error, null);
  assert.equal(signedIn.data.user.id, signedUp.data.user.id);

  // The Mac asks for a code; the owner claims it; the Mac collects its token.
  const claimHash = createHash('sha256').update('claim token of this test').digest('hex');
  const code = await agent('start_pairing', { p_device_name: "Ada's MacBook", p_platform: 'macos', p_claim_token_hash: claimHash });
  assert.equal(code.status, 200);
  const claim = await supabase.rpc('claim_pairing_code', { p_code: code.body });
  assert.equal(claim.error, null);
  const deviceId = claim.data.device_id;
  assert.match(deviceId, /^[0-9a-f-]{36}$/);
  const unknown = await supabase.rpc('claim_pairing_code', { p_code: '000000' });
  assert.deepEqual(unknown.data, { device_id: null, error: 'unknown_code' });
  const collected = await agent('check_pairing', { p_code: code.body, p_claim_token_hash: claimHash });
  const token = collected.body[0].device_token;

  const devices = await supabase.from('owner_devices').select('id,name,online,token_issued').order('claimed_at');
  assert.equal(devices.error, null);
  assert.deepEqual(devices.data, [{ id: deviceId, name: "Ada's MacBook", online: false, token_issued: true }]);

  const queued = await supabase.rpc('queue_command', { p_device_id: deviceId, p_action: 'lock', p_payload: { delay_secs: 60 } });
  assert.equal(queued.error, null);
  const commands = await supabase
    .from('commands')
    .select('id,action,status,payload')
    .eq('device_id', deviceId)
    .order('created_at', { ascending: false })
    .limit(20);
  assert.deepEqual(commands.data, [{ id: queued.data.id, action: 'lock', status: 'queued', payload: { delay_secs: 60 } }]);
  const withdrawn = await supabase.rpc('withdraw_command', { p_command_id: queued.data.id });
  assert.deepEqual(withdrawn.data, { outcome: 'cancelled', request_id: null });

  const tooLong = await supabase.rpc('rename_device', { p_device_id: deviceId, p_display_name: 'x'.repeat(201) });
  assert.equal(tooLong.error.code, 'P0001');
  assert.equal(tooLong.error.message, 'display_name_too_long');
  const renamed = await supabase.rpc('rename_device', { p_device_id: deviceId, p_display_name: ' Studio ' });
  assert.deepEqual(renamed.data, { id: deviceId, display_name: 'Studio' });
  const tickets = await supabase.from('support_tickets').select('id,subject').eq('device_id', deviceId);
  assert.deepEqual(tickets.data, []);
  const refused = await supabase.from('commands').select('id').in('device_id', [deviceId]);
  assert.equal(refused.error.code, 'PGRST100');

  // A refresh replaces both tokens; the session goes on with the new ones.
  const before = (await supabase.auth.getSession()).data.session;
  const refreshed = await supabase.auth.refreshSession();
  assert.equal(refreshed.error, null);
  assert.notEqual(refreshed.data.session.refresh_token, before.refresh_token);
  assert.equal((await supabase.auth.getUser()).data.user.email, email);

  const removed = await supabase.from('devices').delete().eq('id', deviceId);
  assert.equal(removed.error, null);
  assert.equal(removed.status, 204);
  assert.deepEqual((await supabase.from('owner_devices').select('id')).data, []);
  const beat = await agent('device_heartbeat', {
    p_device_token: token,
    p_remote_enabled: true,
    p_keep_awake_until: null,
    p_app_version: '0.1.7',
    p_keep_awake_lid_closed: false,
  });
  assert.equal(beat.body, false);

  const accessToken = refreshed.data.session.access_token;
  assert.equal((await supabase.auth.signOut()).error, null);
  const afterSignOut = await supabase.auth.getUser(accessToken);
  assert.equal(afterSignOut.data.user, null);
  assert.ok(afterSignOut.error);
  const anonymous = await supabase.from('owner_devices').select('id');
  assert.equal(anonymous.error.message, 'permission denied for view owner_devices');
});
