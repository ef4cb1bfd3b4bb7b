// The page's state and actions against a scripted backend, on fake timers: nothing waits for real.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { Dashboard } from '../src/app';
import type { Backend } from '../src/backend';
import { POLL_MS } from '../src/refresh';
import type { BackendError, Command, Device, Owner, Result, Ticket } from '../src/types';
import { at, command, device, NOW, ticket } from './fixtures';

const OWNER: Owner = { id: 'u-1', email: 'owner@example.com' };
const ok = <T>(value: T): Result<T> => ({ ok: true, value });
const fail = (message: string, over: Partial<BackendError> = {}): Result<never> =>
  ({ ok: false, error: { source: 'data', code: 'P0001', message, status: 400, ...over } });

/** A backend whose answers a test sets; every call is recorded by name and arguments. */
function scripted(over: Partial<Backend> = {}) {
  const calls: Array<[string, ...unknown[]]> = [];
  const data: { devices: Device[]; commands: Record<string, Command[]>; tickets: Record<string, Ticket[]> } = {
    devices: [device()],
    commands: { 'dev-1': [] },
    tickets: { 'dev-1': [ticket()] },
  };
  let emit: ((o: Owner | null) => void) | null = null;
  const answers: Omit<Backend, 'onAuthChange'> = {
    getUser: async () => ok(OWNER),
    signUp: async () => ok({ signedIn: false }),
    signIn: async () => ok(undefined),
    sendLink: async () => ok(undefined),
    signOut: async () => ok(undefined),
    devices: async () => ok(data.devices),
    commands: async (id) => ok(data.commands[id] ?? []),
    tickets: async (id) => ok(data.tickets[id] ?? []),
    claim: async () => ok({ device_id: 'dev-2', error: null }),
    rename: async () => ok(undefined),
    queue: async (_d, _a, _p, secs) => ok({ id: 'new-1', nonce: 'n', expires_at: new Date(Date.now() + secs * 1000).toISOString() }),
    withdraw: async () => ok({ outcome: 'cancelled' as const, request_id: null }),
    remove: async () => ok(undefined),
    ...over,
  };
  // Every call goes through `answers`, which a test may change later; the call is recorded first.
  const backend = { onAuthChange: (fn: (o: Owner | null) => void) => { emit = fn; return () => { emit = null; }; } } as Backend;
  for (const name of Object.keys(answers) as Array<keyof typeof answers>) {
    (backend as unknown as Record<string, unknown>)[name] = (...a: unknown[]) => {
      calls.push([name, ...a]);
      return (answers[name] as (...x: unknown[]) => unknown)(...a);
    };
  }
  return {
    backend,
    answers,
    calls,
    data,
    emit: (o: Owner | null) => emit?.(o),
    count: (name: string) => calls.filter((c) => c[0] === name).length,
  };
}

async function signedIn(s: ReturnType<typeof scripted>, opts: { magicLink?: boolean } = {}) {
  const app = new Dashboard(s.backend, { now: () => Date.now(), magicLink: opts.magicLink ?? true, redirectTo: 'https://dash.example/' });
  app.start();
  s.emit(OWNER);
  await vi.advanceTimersByTimeAsync(0);
  return app;
}

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(NOW);
});
afterEach(() => { vi.useRealTimers(); });

describe('signing in and out', () => {
  it('signed out until Auth names an owner; then loads and polls every few seconds', async () => {
    const s = scripted();
    const app = new Dashboard(s.backend, { now: () => Date.now() });
    app.start();
    expect(app.state.auth.kind).toBe('starting');
    s.emit(null);
    expect(app.state.auth.kind).toBe('signed_out');
    s.emit(OWNER);
    await vi.advanceTimersByTimeAsync(0);
    expect(app.state.auth).toEqual({ kind: 'signed_in', owner: OWNER });
    expect(app.state.devices).toHaveLength(1);
    expect(s.count('getUser')).toBe(1);
    await vi.advanceTimersByTimeAsync(4 * POLL_MS);
    expect(s.count('devices')).toBe(5);
    expect(s.count('commands')).toBe(5);
    expect(s.count('tickets')).toBe(0); // none opened
  });

  it('a refreshed token for the same owner reloads nothing', async () => {
    const s = scripted();
    const app = await signedIn(s);
    app.startRename('dev-1');
    s.emit({ ...OWNER });
    await vi.advanceTimersByTimeAsync(0);
    expect(s.count('getUser')).toBe(1);
    expect(app.state.ui['dev-1'].renaming).toBe(true);
  });

  it('sign-out stops the poll and drops an answer that was still on its way', async () => {
    let release!: () => void;
    const s = scripted();
    const app = await signedIn(s);
    s.answers.devices = () => new Promise((r) => { release = () => r(ok([device({ id: 'late' })])); });
    await vi.advanceTimersByTimeAsync(POLL_MS);
    await app.signOut();
    release();
    await vi.advanceTimersByTimeAsync(5 * POLL_MS);
    expect(app.state.auth.kind).toBe('signed_out');
    expect(app.state.devices).toBeNull();
    expect(app.state.commands).toEqual({});
  });

  it('sign-out ends the page’s session even when Auth could not be told', async () => {
    const s = scripted({ signOut: async () => fail('', { source: 'auth', code: 'network', status: 0 }) });
    const app = await signedIn(s);
    await app.signOut();
    expect(app.state.auth.kind).toBe('signed_out');
    await vi.advanceTimersByTimeAsync(3 * POLL_MS);
    expect(s.count('devices')).toBe(1);
  });

  it('a kept session whose account is gone signs out and says so', async () => {
    const s = scripted({ getUser: async () => fail('User from sub claim in JWT does not exist', { source: 'auth', code: 'user_not_found', status: 403 }) });
    const app = await signedIn(s);
    expect(s.count('signOut')).toBe(1);
    expect(app.state.auth.kind).toBe('signed_out');
    expect(app.state.authNotice).toEqual({ kind: 'error', text: 'This account no longer exists.' });
  });

  it.each([
    ['sign-in refused', (a: Dashboard) => a.signIn(' a@example.com ', 'pw'), { signIn: async () => fail('Invalid login credentials', { source: 'auth', code: 'invalid_credentials' }) },
      { kind: 'error', text: 'Wrong e-mail address or password.' }, ['signIn', 'a@example.com', 'pw']],
    ['sign-up waiting for the e-mail', (a: Dashboard) => a.signUp('new@example.com', 'pw'), {},
      { kind: 'ok', text: 'Check your e-mail: we sent a link to new@example.com to confirm the address. Then sign in here.' }, ['signUp', 'new@example.com', 'pw']],
    ['sign-up signed in at once', (a: Dashboard) => a.signUp('new@example.com', 'pw'), { signUp: async () => ok({ signedIn: true }) },
      null, ['signUp', 'new@example.com', 'pw']],
    ['link sent', (a: Dashboard) => a.sendLink('a@example.com'), {},
      { kind: 'ok', text: 'Check your e-mail: we sent a sign-in link to a@example.com.' }, ['sendLink', 'a@example.com', 'https://dash.example/']],
    ['link without an address', (a: Dashboard) => a.sendLink('  '), {},
      { kind: 'error', text: 'Enter your e-mail address first.' }, null],
  ] as const)('%s', async (_n, act, over, notice, call) => {
    const s = scripted(over as Partial<Backend>);
    const app = new Dashboard(s.backend, { now: () => Date.now(), magicLink: true, redirectTo: 'https://dash.example/' });
    app.start();
    s.emit(null);
    await act(app);
    expect(app.state.authNotice).toEqual(notice);
    expect(app.state.authBusy).toBe(false);
    if (call) expect(s.calls.at(-1)).toEqual(call);
    else expect(s.calls).toEqual([]);
  });

  it('no e-mailed link where the project sends no e-mail', async () => {
    const s = scripted();
    const app = new Dashboard(s.backend, { magicLink: false });
    await app.sendLink('a@example.com');
    expect(s.calls).toEqual([]);
  });
});

describe('reading', () => {
  it('keeps what it had when a read fails, and says so', async () => {
    const s = scripted();
    s.data.commands['dev-1'] = [command({ status: 'succeeded' })];
    const app = await signedIn(s);
    s.answers.devices = async () => fail('', { code: 'network', status: 0 });
    await vi.advanceTimersByTimeAsync(POLL_MS);
    expect(app.state.loadError).toBe('Can’t reach the server. Check your connection and try again.');
    expect(app.state.devices).toHaveLength(1);
    s.answers.devices = async () => ok(s.data.devices);
    s.answers.commands = async () => fail('permission denied for table commands', { code: '42501', status: 403 });
    await vi.advanceTimersByTimeAsync(POLL_MS);
    expect(app.state.commands['dev-1']).toHaveLength(1);
    expect(app.state.loadError).toBe('permission denied for table commands');
    s.answers.commands = async () => ok([]);
    await vi.advanceTimersByTimeAsync(POLL_MS);
    expect(app.state.loadError).toBeNull();
  });

  it('loads a device’s tickets once opened and keeps them fresh while open', async () => {
    const s = scripted();
    const app = await signedIn(s);
    await app.toggleTickets('dev-1', true);
    expect(app.state.tickets['dev-1']).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(POLL_MS);
    expect(s.count('tickets')).toBe(2);
    await app.toggleTickets('dev-1', false);
    await vi.advanceTimersByTimeAsync(3 * POLL_MS);
    expect(s.count('tickets')).toBe(2);
  });
});

describe('pairing, naming, removing', () => {
  it.each([
    ['taken', ok({ device_id: 'dev-2', error: null }), true, { kind: 'ok', text: 'Paired. The computer finishes pairing within a few seconds.' }],
    ['expired', ok({ device_id: null, error: 'code_expired' }), false, { kind: 'error', text: 'That code has expired. Orvanta on the computer shows a new one: enter that.' }],
    ['too many', ok({ device_id: null, error: 'too_many_attempts' }), false, { kind: 'error', text: 'Too many attempts. Wait a few minutes, then try again.' }],
    ['no answer', fail('', { code: 'network', status: 0 }), false, { kind: 'error', text: 'Can’t reach the server. Check your connection and try again.' }],
  ] as const)('claim: %s', async (_n, answer, taken, notice) => {
    const s = scripted({ claim: async () => answer });
    const app = await signedIn(s);
    const reads = s.count('devices');
    expect(await app.claim('482913')).toBe(taken);
    expect(app.state.pairNotice).toEqual(notice);
    expect(s.count('devices')).toBe(taken ? reads + 1 : reads);
  });

  it('claims nothing but six digits', async () => {
    const s = scripted();
    const app = await signedIn(s);
    expect(await app.claim('48291')).toBe(false);
    expect(s.count('claim')).toBe(0);
    expect(app.state.pairNotice?.kind).toBe('error');
  });

  it.each([
    ['a name', '  Studio ', ok(undefined), [['rename', 'dev-1', 'Studio']], false, null],
    ['empty clears it', '   ', ok(undefined), [['rename', 'dev-1', null]], false, null],
    ['too long for the database', 'x'.repeat(201), ok(undefined), [], true, 'That name is too long.'],
    ['refused by the server', 'Studio', fail('display_name_too_long'), [['rename', 'dev-1', 'Studio']], true, 'The display name is too long.'],
  ] as const)('rename: %s', async (_n, text, answer, sent, stillEditing, error) => {
    const s = scripted({ rename: async () => answer });
    const app = await signedIn(s);
    app.startRename('dev-1');
    await app.rename('dev-1', text);
    expect(s.calls.filter((c) => c[0] === 'rename')).toEqual(sent);
    expect(app.state.ui['dev-1']).toMatchObject({ renaming: stillEditing, renameError: error });
    if (!stillEditing) expect(app.state.devices?.[0].display_name).toBe(sent[0][2]);
  });

  it('removes a device after the owner confirms', async () => {
    const s = scripted();
    s.data.devices = [device({ display_name: 'Studio' })];
    const app = await signedIn(s);
    app.askRemove('dev-1');
    expect(app.state.ui['dev-1'].confirmRemove).toBe(true);
    app.keepDevice('dev-1');
    expect(app.state.ui['dev-1'].confirmRemove).toBe(false);
    app.askRemove('dev-1');
    await app.confirmRemove('dev-1');
    expect(s.calls.filter((c) => c[0] === 'remove')).toEqual([['remove', 'dev-1']]);
    expect(app.state.devices).toEqual([]);
    expect(app.state.pageNotice).toEqual({ kind: 'ok', text: 'Removed “Studio”. Orvanta on it unpairs itself within a minute.' });
  });

  it('a failed removal keeps the device and says why', async () => {
    const s = scripted({ remove: async () => fail('', { code: 'network', status: 0 }) });
    const app = await signedIn(s);
    app.askRemove('dev-1');
    await app.confirmRemove('dev-1');
    expect(app.state.devices).toHaveLength(1);
    expect(app.state.ui['dev-1']).toMatchObject({ removing: false, confirmRemove: false });
    expect(app.state.ui['dev-1'].notice?.text).toBe('Couldn’t remove it: Can’t reach the server. Check your connection and try again.');
  });
});

describe('commands', () => {
  it('queues with the delivery window (plus a delay) and shows the row at once', async () => {
    const s = scripted();
    const app = await signedIn(s);
    expect(await app.queue('dev-1', 'lock_sleep', { delay_secs: 60 })).toBe(true);
    expect(s.calls.filter((c) => c[0] === 'queue')).toEqual([['queue', 'dev-1', 'lock_sleep', { delay_secs: 60 }, 180]]);
    expect(app.state.commands['dev-1'][0]).toMatchObject({ id: 'new-1', status: 'queued', created_at: at(0) });
    expect(app.state.ui['dev-1'].busy).toBe(false);
  });

  it('learns the server’s clock from the answer, so countdowns run on it', async () => {
    const ahead = 90_000;
    const s = scripted({
      queue: async (_d, _a, _p, secs) => ok({ id: 'new-1', nonce: 'n', expires_at: new Date(Date.now() + ahead + secs * 1000).toISOString() }),
    });
    const app = await signedIn(s);
    await app.queue('dev-1', 'lock', { delay_secs: 10 });
    expect(app.state.now).toBe(NOW + ahead);
    await vi.advanceTimersByTimeAsync(1000);
    expect(app.state.now).toBe(NOW + ahead + 1000);
    expect(app.state.commands['dev-1'][0].created_at).toBe(new Date(NOW + ahead).toISOString());
  });

  it('one request at a time per computer; a refusal is told on its card', async () => {
    let release!: () => void;
    const s = scripted();
    const app = await signedIn(s);
    s.answers.queue = () => new Promise((r) => { release = () => r(fail('invalid_payload')); });
    const first = app.queue('dev-1', 'send_notification', { title: 'Hi', body: '' });
    expect(await app.queue('dev-1', 'lock')).toBe(false);
    release();
    expect(await first).toBe(false);
    expect(app.state.ui['dev-1']).toMatchObject({
      busy: false,
      notice: { kind: 'error', text: 'Couldn’t send Notification “Hi”: The server refused this command (invalid_payload).' },
    });
  });

  it.each([
    ['cancelled here', ok({ outcome: 'cancelled' as const, request_id: null }), 'cancelled', [], null],
    ['asked of the computer', ok({ outcome: 'sent_to_device' as const, request_id: 'req-1' }), 'held', ['c-1'], null],
    ['too late', ok({ outcome: 'already_final' as const, request_id: null }), 'held', [], 'Too late to cancel: it had already run or ended.'],
    ['refused', fail('unknown_command'), 'held', [], 'Couldn’t cancel: That command is no longer known.'],
  ])('cancel: %s', async (_n, answer, status, cancelling, notice) => {
    const s = scripted({ withdraw: async () => answer });
    s.data.commands['dev-1'] = [command({ id: 'c-1', action: 'lock', status: 'held', payload: { delay_secs: 60 } })];
    const app = await signedIn(s);
    // The next read still shows the row as it was: only the answer to the cancel changes it.
    s.answers.commands = async () => ok(app.state.commands['dev-1']);
    await app.cancel('dev-1', 'c-1');
    expect(s.calls.filter((c) => c[0] === 'withdraw')).toEqual([['withdraw', 'c-1']]);
    expect(app.state.commands['dev-1'][0].status).toBe(status);
    expect(app.state.cancelling).toEqual(cancelling);
    expect(app.state.ui['dev-1']?.notice?.text ?? null).toBe(notice);
  });

  it('a cancel sent to the computer stays pending until the command is final', async () => {
    const s = scripted({ withdraw: async () => ok({ outcome: 'sent_to_device' as const, request_id: 'req-1' }) });
    s.data.commands['dev-1'] = [command({ id: 'c-1', action: 'lock', status: 'held', payload: { delay_secs: 60 } })];
    const app = await signedIn(s);
    await app.cancel('dev-1', 'c-1');
    await app.cancel('dev-1', 'c-1');
    expect(s.count('withdraw')).toBe(1);
    await vi.advanceTimersByTimeAsync(POLL_MS);
    expect(app.state.cancelling).toEqual(['c-1']);
    s.data.commands['dev-1'] = [command({ id: 'c-1', action: 'lock', status: 'cancelled', payload: { delay_secs: 60 } })];
    await vi.advanceTimersByTimeAsync(POLL_MS);
    expect(app.state.cancelling).toEqual([]);
  });
});
