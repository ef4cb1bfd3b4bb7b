// The backend module with the real supabase-js, over a fetch that records each request and answers as Supabase
// (GoTrue and PostgREST) would: the requests are the contract the backends answer, and the answers' errors come
// back as the page expects them.
import { describe, expect, it } from 'vitest';
import { COMMAND_COLUMNS, createBackend, DEVICE_COLUMNS, TICKET_COLUMNS, type Backend } from '../src/backend';
import type { Owner } from '../src/types';

const URL_BASE = 'http://127.0.0.1:54321';
const KEY = 'publishable-key';

interface Sent {
  method: string;
  path: string;
  query: Record<string, string>;
  auth: string | null;
  apikey: string | null;
  body: unknown;
}

/** Never constructed: the dashboard opens no Realtime channel. */
class NoSocket {
  constructor() {
    throw new Error('the dashboard opened a WebSocket');
  }
}

type Answer = { status: number; body?: unknown } | 'reject';

const b64 = (o: unknown) => btoa(JSON.stringify(o)).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
const exp = Math.floor(Date.now() / 1000) + 3600;
const ACCESS = `${b64({ alg: 'HS256', typ: 'JWT' })}.${b64({ sub: 'u-1', role: 'authenticated', exp })}.c2ln`;
const USER = { id: 'u-1', aud: 'authenticated', role: 'authenticated', email: 'owner@example.com', app_metadata: {}, user_metadata: {}, created_at: '2026-01-01T00:00:00Z' };
const SESSION = { access_token: ACCESS, token_type: 'bearer', expires_in: 3600, expires_at: exp, refresh_token: 'r-1', user: USER };

function setup(answers: Record<string, Answer> = {}) {
  const sent: Sent[] = [];
  const memory = new Map<string, string>();
  const fetch = async (input: RequestInfo | URL, init?: RequestInit): Promise<Response> => {
    const url = new URL(input instanceof Request ? input.url : String(input));
    const headers = new Headers(init?.headers);
    const text = typeof init?.body === 'string' ? init.body : null;
    sent.push({
      method: init?.method ?? 'GET',
      path: url.pathname,
      query: Object.fromEntries(url.searchParams),
      auth: headers.get('Authorization'),
      apikey: headers.get('apikey'),
      body: text ? JSON.parse(text) : null,
    });
    const a = answers[`${init?.method ?? 'GET'} ${url.pathname}`] ?? { status: 200, body: [] };
    if (a === 'reject') throw new TypeError('fetch failed');
    if (a.body === undefined) return new Response(null, { status: a.status });
    return new Response(JSON.stringify(a.body), { status: a.status, headers: { 'Content-Type': 'application/json' } });
  };
  const backend = createBackend({
    url: URL_BASE,
    anonKey: KEY,
    fetch,
    webSocket: NoSocket as never,
    storage: {
      getItem: (k) => memory.get(k) ?? null,
      setItem: (k, v) => void memory.set(k, v),
      removeItem: (k) => void memory.delete(k),
    },
  });
  return { backend, sent, last: () => sent[sent.length - 1] };
}

/** The owners onAuthChange reports, in order. */
function watch(backend: Backend) {
  const seen: Array<Owner | null> = [];
  backend.onAuthChange((o) => seen.push(o));
  return seen;
}

const settle = () => new Promise((r) => setTimeout(r, 0));

describe('the requests of the contract', () => {
  it.each([
    ['devices', (b: Backend) => b.devices(), 'GET', '/rest/v1/owner_devices', { select: DEVICE_COLUMNS }, null],
    ['history', (b: Backend) => b.commands('d-1'), 'GET', '/rest/v1/commands',
      { select: COMMAND_COLUMNS, device_id: 'eq.d-1', order: 'created_at.desc', limit: '50' }, null],
    ['tickets', (b: Backend) => b.tickets('d-1'), 'GET', '/rest/v1/support_tickets',
      { select: TICKET_COLUMNS, device_id: 'eq.d-1', order: 'created_at.desc', limit: '20' }, null],
    ['claim', (b: Backend) => b.claim('482913'), 'POST', '/rest/v1/rpc/claim_pairing_code', {}, { p_code: '482913' }],
    ['rename', (b: Backend) => b.rename('d-1', 'Studio'), 'POST', '/rest/v1/rpc/rename_device', {},
      { p_device_id: 'd-1', p_display_name: 'Studio' }],
    ['clear the name', (b: Backend) => b.rename('d-1', null), 'POST', '/rest/v1/rpc/rename_device', {},
      { p_device_id: 'd-1', p_display_name: null }],
    ['queue', (b: Backend) => b.queue('d-1', 'lock_sleep', { delay_secs: 60 }, 180), 'POST', '/rest/v1/rpc/queue_command', {},
      { p_device_id: 'd-1', p_action: 'lock_sleep', p_payload: { delay_secs: 60 }, p_expires_in_secs: 180 }],
    ['withdraw', (b: Backend) => b.withdraw('c-1'), 'POST', '/rest/v1/rpc/withdraw_command', {}, { p_command_id: 'c-1' }],
    ['remove', (b: Backend) => b.remove('d-1'), 'DELETE', '/rest/v1/devices', { id: 'eq.d-1' }, null],
  ])('%s', async (_n, call, method, path, query, body) => {
    const { backend, last } = setup();
    await call(backend);
    expect(last()).toMatchObject({ method, path, query, body, apikey: KEY, auth: `Bearer ${KEY}` });
  });

  it('answers come back as data', async () => {
    const { backend } = setup({
      'POST /rest/v1/rpc/claim_pairing_code': { status: 200, body: { device_id: null, error: 'code_expired' } },
      'POST /rest/v1/rpc/withdraw_command': { status: 200, body: { outcome: 'sent_to_device', request_id: 'c-9' } },
    });
    expect(await backend.claim('111111')).toEqual({ ok: true, value: { device_id: null, error: 'code_expired' } });
    expect(await backend.withdraw('c-1')).toEqual({ ok: true, value: { outcome: 'sent_to_device', request_id: 'c-9' } });
  });

  it.each([
    ['a raised text', { status: 400, body: { code: 'P0001', details: null, hint: null, message: 'display_name_too_long' } },
      { source: 'data', code: 'P0001', message: 'display_name_too_long', status: 400 }],
    ['an expired sign-in', { status: 401, body: { code: 'PGRST303', details: null, hint: null, message: 'JWT expired' } },
      { source: 'data', code: 'PGRST303', message: 'JWT expired', status: 401 }],
    ['no answer', 'reject', { source: 'data', code: 'network', status: 0 }],
  ] as const)('an error: %s', async (_n, answer, error) => {
    const { backend } = setup({ 'POST /rest/v1/rpc/rename_device': answer });
    const r = await backend.rename('d-1', 'x'.repeat(300));
    expect(r.ok).toBe(false);
    expect(!r.ok && r.error).toMatchObject(error);
  });
});

describe('Auth', () => {
  it('signs in with a password, then reads with the session and signs out of this browser', async () => {
    const { backend, sent, last } = setup({
      'POST /auth/v1/token': { status: 200, body: SESSION },
      'POST /auth/v1/logout': { status: 204 },
    });
    const seen = watch(backend);
    await settle();
    expect(await backend.signIn('owner@example.com', 'secret-pw')).toEqual({ ok: true, value: undefined });
    expect(last()).toMatchObject({ method: 'POST', path: '/auth/v1/token', query: { grant_type: 'password' } });
    expect(last().body).toMatchObject({ email: 'owner@example.com', password: 'secret-pw' });
    await backend.devices();
    expect(last()).toMatchObject({ path: '/rest/v1/owner_devices', apikey: KEY, auth: `Bearer ${ACCESS}` });
    await backend.signOut();
    expect(sent.some((s) => s.path === '/auth/v1/logout' && s.query.scope === 'local')).toBe(true);
    await settle();
    expect(seen).toEqual([null, { id: 'u-1', email: 'owner@example.com' }, null]);
  });

  it.each([
    ['a session: signed in at once', { status: 200, body: SESSION }, { ok: true, value: { signedIn: true } }],
    ['no session: confirm by e-mail first', { status: 200, body: USER }, { ok: true, value: { signedIn: false } }],
    ['an existing account', { status: 422, body: { code: 422, error_code: 'user_already_exists', msg: 'User already registered' } },
      { ok: false, error: { source: 'auth', code: 'user_already_exists', message: 'User already registered', status: 422 } }],
  ] as const)('sign-up: %s', async (_n, answer, result) => {
    const { backend, last } = setup({ 'POST /auth/v1/signup': answer });
    expect(await backend.signUp('new@example.com', 'long-password')).toEqual(result);
    expect(last()).toMatchObject({ method: 'POST', path: '/auth/v1/signup' });
    expect(last().body).toMatchObject({ email: 'new@example.com', password: 'long-password' });
  });

  it('names wrong credentials and a missing server by their codes', async () => {
    const wrong = setup({ 'POST /auth/v1/token': { status: 400, body: { code: 400, error_code: 'invalid_credentials', msg: 'Invalid login credentials' } } });
    expect(await wrong.backend.signIn('a@example.com', 'nope')).toMatchObject({ ok: false, error: { code: 'invalid_credentials', status: 400 } });
    const gone = setup({ 'POST /auth/v1/token': 'reject' });
    expect(await gone.backend.signIn('a@example.com', 'pw')).toMatchObject({ ok: false, error: { source: 'auth', code: 'network', status: 0 } });
  });

  it('sends a sign-in link that leads back to the dashboard', async () => {
    const { backend, last } = setup({ 'POST /auth/v1/otp': { status: 200, body: {} } });
    expect((await backend.sendLink('owner@example.com', 'https://dash.example/app/')).ok).toBe(true);
    expect(last()).toMatchObject({ method: 'POST', path: '/auth/v1/otp', query: { redirect_to: 'https://dash.example/app/' } });
    expect(last().body).toMatchObject({ email: 'owner@example.com' });
  });

  it('asks Auth who the session is', async () => {
    const { backend, last } = setup({ 'POST /auth/v1/token': { status: 200, body: SESSION }, 'GET /auth/v1/user': { status: 200, body: USER } });
    await backend.signIn('owner@example.com', 'pw');
    expect(await backend.getUser()).toEqual({ ok: true, value: { id: 'u-1', email: 'owner@example.com' } });
    expect(last()).toMatchObject({ method: 'GET', path: '/auth/v1/user', auth: `Bearer ${ACCESS}` });
  });
});
