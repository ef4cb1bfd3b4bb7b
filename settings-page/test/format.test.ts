import { describe, expect, it } from 'vitest';
import {
  actionLabel, cliStateLabel, connLabel, customDurationSecs, extractPairingCode, fileName, formatAgo,
  formatCountdown, formatDate, formatFileSize, formatPending, helperLabel, platformLabel,
} from '../src/format';

describe('keep-awake countdown', () => {
  it.each([
    [0, '<1m', '0:00'],
    [59, '<1m', '0:59'],
    [61, '1m', '1:01'],
    [245, '4m', '4:05'],
    [3599, '59m', '59:59'],
    [3600, '1h 00m', '1:00:00'],
    [3661, '1h 01m', '1:01:01'],
    [10752, '2h 59m', '2:59:12'],
    [90000, '25h 00m', '25:00:00'],
    [-5, '<1m', '0:00'],
  ])('%i s -> %s / %s', (secs, hidden, shown) => {
    expect(formatCountdown(secs, false)).toBe(hidden);
    expect(formatCountdown(secs, true)).toBe(shown);
  });
});

describe('pending and ago', () => {
  it.each([[0, '0:00'], [9, '0:09'], [60, '1:00'], [61, '1:01'], [3725, '62:05']])('pending %i -> %s', (s, out) => {
    expect(formatPending(s)).toBe(out);
  });
  it.each([
    [0, '0s ago'], [59, '59s ago'], [60, '1m ago'], [3599, '59m ago'], [3600, '1h ago'],
    [86399, '23h ago'], [86400, '1d ago'], [200000, '2d ago'],
  ])('ago %i -> %s', (s, out) => {
    expect(formatAgo(s)).toBe(out);
  });
});

describe('file size and name', () => {
  it.each([
    [0, '0 B'], [1023, '1023 B'], [1024, '1.0 KB'], [1536, '1.5 KB'], [1048575, '1024.0 KB'],
    [1048576, '1.0 MB'], [5 * 1048576 + 104858, '5.1 MB'],
  ])('%i bytes -> %s', (n, out) => {
    expect(formatFileSize(n)).toBe(out);
  });
  it.each([
    ['/a/b/orvanta-diagnostics.json', 'orvanta-diagnostics.json'],
    ['C:\\x\\y.json', 'y.json'],
    ['plain.json', 'plain.json'],
  ])('%s -> %s', (p, out) => {
    expect(fileName(p)).toBe(out);
  });
});

describe('labels', () => {
  it.each([['lock', 'Lock'], ['sleep', 'Sleep'], ['lock_sleep', 'Lock + Sleep'], ['keep_awake', 'keep_awake']])(
    'action %s -> %s', (a, out) => expect(actionLabel(a)).toBe(out));
  it.each([['macos', 'macOS'], ['windows', 'Windows'], ['linux', 'Linux'], ['freebsd', 'freebsd']])(
    'platform %s -> %s', (p, out) => expect(platformLabel(p)).toBe(out));
  it.each([['online', 'Online'], ['degraded', 'Reconnecting'], ['offline', 'Offline'], ['pairing', 'Not paired']])(
    'conn %s -> %s', (c, out) => expect(connLabel(c)).toBe(out));
  it.each([
    ['installed', null, 'Ready'], ['requires_approval', null, 'Waiting for approval'], ['not_installed', null, 'Not set up'],
    ['not_found', null, 'Bundled helper missing'], ['error', 'SMAppService unavailable (requires macOS 13+).', 'Error: SMAppService unavailable (requires macOS 13+).'],
    ['error', null, 'Error'], ['weird', null, 'weird'],
  ])('helper %s -> %s', (state, detail, out) => expect(helperLabel(state, detail)).toBe(out));
  it.each([
    [null, 'Checking…'], ['installed', 'Installed'], ['needs_update', 'Installed — points at an old app location'],
    ['not_installed', 'Not installed'], ['foreign', 'A different orvanta is on your PATH'],
  ])('cli %s -> %s', (state, out) => expect(cliStateLabel(state)).toBe(out));
});

describe('date', () => {
  it('shows a parsable time in local form and anything else as given', () => {
    expect(formatDate('2025-01-02T03:04:05.000Z', 'en-US')).toBe(new Date('2025-01-02T03:04:05.000Z').toLocaleString('en-US'));
    expect(formatDate('sometime last week')).toBe('sometime last week');
  });
});

describe('pairing code', () => {
  it.each([
    ['Pairing code: 123456', '123456'],
    ['Pairing code:\t042917 (expires in 9 min)', '042917'],
    ['Open the dashboard. Pairing code: 999000', '999000'],
    ['Pairing code: 12345', null],
    ['Pairing code: 1234567', null],
    ['Pairing code:123456', null],
    ['Pairing failed: HTTP 500: oops', null],
    ['Paired', null],
  ])('%j -> %s', (text, code) => {
    expect(extractPairingCode(text)).toBe(code);
  });
});

describe('custom duration', () => {
  it.each([
    ['90', 'minutes', 5400],
    ['1.5', 'hours', 5400],
    ['1', 'minutes', 60],
    ['1440', 'minutes', 86400],
    ['24', 'hours', 86400],
    ['0.25', 'hours', 900],
    ['0', 'minutes', null],
    ['0', 'hours', null],
    ['-5', 'minutes', null],
    ['-1', 'hours', null],
    ['1441', 'minutes', null],
    ['25', 'hours', null],
    ['', 'minutes', null],
    ['abc', 'minutes', null],
    ['Infinity', 'hours', null],
    ['0.001', 'minutes', null],
  ] as const)('%s %s -> %s', (value, unit, secs) => {
    expect(customDurationSecs(value, unit)).toBe(secs);
  });
});
