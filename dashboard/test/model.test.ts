import { describe, expect, it } from 'vitest';
import {
  activeCountdown, actionText, agoText, claimRefusalText, clockText, codeDigits, commandRow, countdown, customSecs,
  deviceState, durationText, errorText, expiresInSecs, NETWORK_TEXT, parseDisplayName, REASON_OFFLINE, REASON_PAIRING,
  REASON_REMOTE_OFF, sortDevices, TIMEOUT_TEXT,
} from '../src/model';
import type { BackendError } from '../src/types';
import { at, command, device, NOW } from './fixtures';

describe('texts of time', () => {
  it.each([
    [0, '0 s'], [10, '10 s'], [60, '1 min'], [90, '1 min 30 s'], [300, '5 min'], [3600, '1 h'], [4500, '1 h 15 min'],
    [86400, '24 h'],
  ])('durationText(%i) = %s', (secs, text) => expect(durationText(secs)).toBe(text));

  it.each([
    [0, '0:00'], [0.2, '0:01'], [9, '0:09'], [42, '0:42'], [245, '4:05'], [3723, '1:02:03'],
  ])('clockText(%d) = %s', (secs, text) => expect(clockText(secs)).toBe(text));

  it.each([
    [30, 'just now'], // the other clock runs ahead a little
    [-9, 'just now'], [-10, '10 s ago'], [-59, '59 s ago'], [-60, '1 min ago'], [-3599, '59 min ago'],
    [-3600, '1 h ago'], [-86399, '23 h ago'], [-86400, '1 day ago'], [-12 * 86400, '12 days ago'],
  ])('agoText at %i s', (secs, text) => expect(agoText(at(secs), NOW)).toBe(text));
});

describe('device state from its facts', () => {
  it.each([
    ['online, takes commands', {}, 'Online', 'last seen just now', null],
    ['offline an hour', { online: false, last_seen_at: at(-3700) }, 'Offline', 'last seen 1 h ago', REASON_OFFLINE],
    ['offline beats remote off', { online: false, remote_enabled: false }, 'Offline', 'last seen just now', REASON_OFFLINE],
    ['remote commands off', { remote_enabled: false }, 'Online', 'last seen just now', REASON_REMOTE_OFF],
    ['claimed, token not yet collected', { online: false, last_seen_at: null, token_issued: false }, 'Offline', 'never seen', REASON_PAIRING],
  ])('%s', (_n, over, status, lastSeen, reason) => {
    const s = deviceState(device(over), NOW);
    expect([s.status, s.lastSeen, s.disabledReason]).toEqual([status, lastSeen, reason]);
    expect(s.online).toBe(status === 'Online');
  });

  it.each([
    ['none', null, false, null],
    ['ended already', at(-1), true, null],
    ['running with the lid closed', at(4830), true, { remainingSecs: 4830, lidClosed: true }],
  ])('keep awake: %s', (_n, until, lid, expected) => {
    const ka = deviceState(device({ keep_awake_until: until, keep_awake_lid_closed: lid }), NOW).keepAwake;
    expect(ka && { remainingSecs: ka.remainingSecs, lidClosed: ka.lidClosed }).toEqual(expected);
  });

  it('names: the display name stands in front of the computer’s own; platforms read as people write them', () => {
    expect(deviceState(device({ display_name: 'Studio' }), NOW)).toMatchObject({ name: 'Studio', ownName: 'studio-desktop' });
    expect(deviceState(device(), NOW)).toMatchObject({ name: 'studio-desktop', ownName: null, platform: 'Linux' });
    expect(deviceState(device({ platform: 'macos' }), NOW).platform).toBe('macOS');
    expect(deviceState(device({ platform: 'freebsd' }), NOW).platform).toBe('freebsd');
  });

  it('sorts online first, then by name regardless of case, then by id', () => {
    const list = [
      device({ id: 'a', name: 'zeta', online: false }),
      device({ id: 'b', name: 'beta' }),
      device({ id: 'c', name: 'Alpha', online: false }),
      device({ id: 'e', name: 'x', display_name: 'Delta' }),
      device({ id: 'd', name: 'Delta' }),
    ];
    expect(sortDevices(list).map((d) => d.id)).toEqual(['b', 'd', 'e', 'c', 'a']);
  });

  it.each([
    ['  Work laptop ', { ok: true, value: 'Work laptop' }],
    ['   ', { ok: true, value: null }],
    ['é'.repeat(100), { ok: true, value: 'é'.repeat(100) }], // 200 bytes
    ['é'.repeat(101), { ok: false, error: 'That name is too long.' }],
  ])('display name %j', (text, expected) => expect(parseDisplayName(text)).toEqual(expected));
});

describe('countdowns of delayed commands', () => {
  it.each([
    ['held, 18 s into a minute', { action: 'lock_sleep', status: 'held', payload: { delay_secs: 60 }, ago: 18 }, '0:42'],
    ['queued, not yet handed out', { action: 'sleep', payload: { delay_secs: 300 }, ago: 0, expires_at: at(420) }, '5:00'],
    ['time is up, no outcome yet', { action: 'lock', status: 'held', payload: { delay_secs: 10 }, ago: 15 }, 'any moment now'],
    ['a day at most, as the agent caps it', { action: 'lock', payload: { delay_secs: 200000 }, ago: 0, expires_at: at(90000) }, '24:00:00'],
    ['no delay', { action: 'lock', payload: {} }, null],
    ['a fraction is no delay', { action: 'lock', payload: { delay_secs: 2.5 } }, null],
    ['not a delayable action', { action: 'volume_up', payload: { delay_secs: 5 } }, null],
    ['already final', { action: 'lock', status: 'succeeded', payload: { delay_secs: 60 } }, null],
    ['queued past its expiry', { action: 'lock', payload: { delay_secs: 60 }, ago: 200, expires_at: at(-20) }, null],
  ] as const)('%s', (_n, over, text) => {
    expect(countdown(command(over), NOW)?.text ?? null).toBe(text);
  });

  it('the newest open delayed command is the one running', () => {
    const older = command({ action: 'lock', status: 'held', payload: { delay_secs: 300 }, ago: 60, expires_at: at(400) });
    const newer = command({ action: 'sleep', status: 'queued', payload: { delay_secs: 60 }, ago: 5 });
    const plain = command({ action: 'volume_up', ago: 1 });
    expect(activeCountdown([plain, older, newer], NOW)).toMatchObject({ commandId: newer.id, label: 'Sleep', text: '0:55' });
    expect(activeCountdown([plain], NOW)).toBeNull();
  });
});

describe('history rows', () => {
  it.each([
    ['queued', { status: 'queued' }, 'queued', 'Queued', null, true],
    ['held, fires later', { status: 'held', action: 'lock_sleep', payload: { delay_secs: 60 }, ago: 18 }, 'held', 'Held', 'fires in 0:42', true],
    ['succeeded', { status: 'succeeded' }, 'succeeded', 'Succeeded', null, false],
    ['failed with the agent’s text', { status: 'failed', error: 'media_play_pause: no media player' }, 'failed', 'Failed', 'media_play_pause: no media player', false],
    ['failed with a known code', { status: 'failed', error: 'remote_disabled' }, 'failed', 'Failed', 'Remote commands were off on the computer.', false],
    ['failed for an unknown action', { status: 'failed', error: 'unsupported action: reboot' }, 'failed', 'Failed', 'Orvanta on this computer does not know this action (reboot).', false],
    ['cancelled', { status: 'cancelled' }, 'cancelled', 'Cancelled', null, false],
    ['failed "expired" reads expired', { status: 'failed', error: 'expired' }, 'expired', 'Expired', null, false],
    ['queued past expires_at', { status: 'queued', ago: 121 }, 'expired', 'Expired', null, false],
    ['held past expires_at', { status: 'held', ago: 500 }, 'expired', 'Expired', null, false],
    ['a cancel request is not itself cancellable', { action: 'cancel_pending_lock', payload: { command_id: 'x' } }, 'queued', 'Queued', null, false],
  ] as const)('%s', (_n, over, state, label, detail, cancellable) => {
    expect(commandRow(command(over), NOW)).toMatchObject({ state, label, detail, cancellable });
  });

  it.each([
    [{ action: 'lock_sleep', payload: { delay_secs: 60 } }, 'Lock + Sleep after 1 min'],
    [{ action: 'sleep', payload: {} }, 'Sleep'],
    [{ action: 'keep_awake_start', payload: { duration_secs: 5400, lid_closed: true } }, 'Keep awake for 1 h 30 min, lid closed'],
    [{ action: 'keep_awake_start', payload: { duration_secs: 1800, lid_closed: false } }, 'Keep awake for 30 min'],
    [{ action: 'send_notification', payload: { title: 'Dinner', body: 'now' } }, 'Notification “Dinner”'],
    [{ action: 'send_notification', payload: { title: '', body: 'now' } }, 'Notification'],
    [{ action: 'media_play_pause', payload: null }, 'Play/Pause'],
    [{ action: 'cancel_pending_lock', payload: { command_id: 'x' } }, 'Cancel delayed action'],
    [{ action: 'reboot', payload: {} }, 'reboot'],
  ])('action text of %j', (c, text) => expect(actionText(c)).toBe(text));

  it('a delayed command stays open for its delay plus the delivery window', () => {
    expect(expiresInSecs('lock', {})).toBe(120);
    expect(expiresInSecs('lock_sleep', { delay_secs: 300 })).toBe(420);
    expect(expiresInSecs('volume_up', { delay_secs: 300 })).toBe(120);
  });
});

describe('input', () => {
  it.each([
    ['482913', '482913'], ['482 913', '482913'], ['Pairing code: 482913', '482913'], ['48-29-13-77', '482913'],
    ['abc', ''], ['12', '12'],
  ])('code digits of %j', (text, digits) => expect(codeDigits(text)).toBe(digits));

  it.each([
    ['90', 'minutes', 86400, 5400], ['1.5', 'hours', 86400, 5400], ['30', 'seconds', 86400, 30],
    ['', 'minutes', 86400, null], ['0', 'minutes', 86400, null], ['-2', 'hours', 86400, null], ['x', 'hours', 86400, null],
    ['25', 'hours', 86400, null], ['0.001', 'seconds', 86400, null],
  ] as const)('custom %s %s', (value, unit, max, secs) => expect(customSecs(value, unit, max)).toBe(secs));
});

describe('error texts', () => {
  const err = (over: Partial<BackendError>): BackendError => ({ source: 'data', code: 'P0001', message: '', status: 400, ...over });
  it.each([
    ['no answer from Auth', err({ source: 'auth', code: 'network', status: 0, message: 'Failed to fetch' }), NETWORK_TEXT],
    ['no answer from PostgREST', err({ code: 'network', status: 0, message: 'TypeError: Failed to fetch' }), NETWORK_TEXT],
    ['time-out', err({ code: 'timeout', status: 0 }), TIMEOUT_TEXT],
    ['an Auth error made before any request', err({ source: 'auth', code: 'AuthSessionMissingError', status: 0, message: 'Auth session missing!' }), 'Auth session missing!'],
    ['wrong password', err({ source: 'auth', code: 'invalid_credentials', message: 'Invalid login credentials' }), 'Wrong e-mail address or password.'],
    ['unconfirmed address', err({ source: 'auth', code: 'email_not_confirmed' }), 'Confirm your e-mail address first: follow the link in the message we sent you.'],
    ['existing account', err({ source: 'auth', code: 'user_already_exists', status: 422 }), 'There is already an account with this e-mail address. Sign in instead.'],
    ['Auth’s own sentence', err({ source: 'auth', code: 'weak_password', message: 'Password should be at least 6 characters.' }), 'Password should be at least 6 characters.'],
    ['expired sign-in', err({ code: 'PGRST303', status: 401, message: 'JWT expired' }), 'Your session has ended. Sign in again.'],
    ['raised: unknown device', err({ message: 'unknown_device' }), 'This computer is no longer on your dashboard.'],
    ['raised: invalid display name', err({ message: 'invalid_display_name' }), 'That name cannot be used.'],
    ['raised: a limit by name', err({ message: 'display_name_too_long' }), 'The display name is too long.'],
    ['raised: another limit', err({ message: 'body_too_long' }), 'The body is too long.'],
    ['raised: an unknown code', err({ message: 'rate_limited_for_now' }), 'Rate limited for now.'],
    ['a sentence stays as it is', err({ code: '23514', message: 'new row violates check constraint "x"' }), 'new row violates check constraint "x"'],
    ['nothing said', err({ code: '', message: '', status: 500 }), 'The server answered with an error (500).'],
  ])('%s', (_n, e, text) => expect(errorText(e)).toBe(text));

  it.each([
    ['unknown_code', 'No computer is showing that code. Check the six digits in Orvanta’s tray menu or settings window on the computer.'],
    ['code_expired', 'That code has expired. Orvanta on the computer shows a new one: enter that.'],
    ['already_claimed', 'That code has already been used to pair a computer.'],
    ['too_many_attempts', 'Too many attempts. Wait a few minutes, then try again.'],
    ['some_new_refusal', 'Some new refusal.'],
  ])('claim refusal %s', (code, text) => expect(claimRefusalText(code)).toBe(text));
});
