import { describe, expect, it } from 'vitest';
import { buildChecks, type Check } from '../src/checks';
import type { Snapshot } from '../src/types';
import { snapshot } from './fixtures';

const summary = (s: Snapshot) => buildChecks(s).map((c) => [c.key, c.status, c.detail]);
const find = (s: Snapshot, key: string): Check | undefined => buildChecks(s).find((c) => c.key === key);

describe('security checks', () => {
  it('lists every check in order for a healthy paired Mac', () => {
    expect(summary(snapshot({ accessibility_trusted: true }))).toEqual([
      ['remote_enabled', 'ok', 'Enabled'],
      ['paired', 'ok', 'Paired'],
      ['autostart', 'ok', 'On'],
      ['keep_awake', 'ok', 'Available'],
      ['lock_screen', 'ok', 'Available'],
      ['sleep_machine', 'ok', 'Available'],
      ['accessibility', 'ok', 'Granted'],
      ['notifications', 'ok', 'Allowed'],
      ['lid_helper', 'ok', 'Allowed'],
      ['heartbeat', 'ok', '5s ago'],
    ]);
  });

  it('warns and guides on a fresh unpaired Mac without capabilities', () => {
    const s = snapshot({
      conn: 'pairing', paired: null, remote_enabled: false, autostart_enabled: false, can_keep_awake: false,
      can_lock_screen: false, can_sleep_machine: false, last_heartbeat_secs_ago: null, accessibility_trusted: false,
      notifications_authorized: 'not_determined', lid_close_helper: { state: 'not_installed', detail: null },
    });
    expect(summary(s)).toEqual([
      ['remote_enabled', 'warn', 'Disabled'],
      ['paired', 'warn', 'Not paired'],
      ['autostart', 'info', 'Off'],
      ['keep_awake', 'warn', 'Unavailable'],
      ['lock_screen', 'warn', 'Permission needed'],
      ['sleep_machine', 'warn', 'Unavailable'],
      ['accessibility', 'info', 'Not granted'],
      ['notifications', 'info', 'Not enabled yet'],
      ['lid_helper', 'info', 'Not set up'],
      ['heartbeat', 'info', 'Waiting for pairing'],
    ]);
    const checks = buildChecks(s);
    expect(checks.filter((c) => c.status === 'warn' && !c.guidance)).toEqual([]);
    expect(find(s, 'accessibility')!.actions).toEqual(['request_accessibility', 'open_accessibility', 'restart']);
    expect(find(s, 'notifications')!.actions).toEqual(['request_notifications', 'open_notifications']);
    expect(find(s, 'lid_helper')!.actions).toEqual(['install_helper', 'open_login_items']);
  });

  it('leaves out accessibility when unknown and the platform checks on other systems', () => {
    const keys = buildChecks(snapshot({ platform: 'windows', accessibility_trusted: null })).map((c) => c.key);
    expect(keys).toEqual(['remote_enabled', 'paired', 'autostart', 'keep_awake', 'lock_screen', 'sleep_machine', 'heartbeat']);
  });

  const linux = (over: Partial<Snapshot> = {}) =>
    snapshot({ platform: 'linux', can_change_volume: true, lid_close_helper: { state: 'not_needed', detail: null }, ...over });

  it('on a healthy Linux desktop every check reads true, in Linux words', () => {
    expect(summary(linux())).toEqual([
      ['remote_enabled', 'ok', 'Enabled'],
      ['paired', 'ok', 'Paired'],
      ['autostart', 'ok', 'On'],
      ['keep_awake', 'ok', 'Available'],
      ['lock_screen', 'ok', 'Available'],
      ['sleep_machine', 'ok', 'Available'],
      ['volume', 'ok', 'Available'],
      ['notifications', 'ok', 'Available'],
      ['lid_helper', 'ok', 'Ready'],
      ['heartbeat', 'ok', '5s ago'],
    ]);
    const lid = find(linux(), 'lid_helper')!;
    expect([lid.label, lid.actions]).toEqual(['Lid-closed mode', []]);
    expect(lid.guidance).toContain('systemd-logind holds the lid switch');
  });

  it('on Linux without the services, each check names the service that did not answer', () => {
    const s = linux({
      remote_enabled: false, autostart_enabled: false, can_keep_awake: false, can_lock_screen: false,
      can_sleep_machine: false, can_change_volume: false, notifications_authorized: 'not_determined',
      lid_close_helper: { state: 'error', detail: 'systemd-logind is not reachable, so lid-closed mode cannot start.' },
    });
    expect(summary(s)).toEqual([
      ['remote_enabled', 'warn', 'Disabled'],
      ['paired', 'ok', 'Paired'],
      ['autostart', 'info', 'Off'],
      ['keep_awake', 'warn', 'Unavailable'],
      ['lock_screen', 'warn', 'Unavailable'],
      ['sleep_machine', 'warn', 'Unavailable'],
      ['volume', 'warn', 'Unavailable'],
      ['notifications', 'info', 'No notification service'],
      ['lid_helper', 'warn', 'Unavailable'],
      ['heartbeat', 'ok', '5s ago'],
    ]);
    const text = buildChecks(s).map((c) => `${c.detail} ${c.guidance ?? ''}`).join('\n');
    expect(text).not.toMatch(/Mac|macOS|caffeinate|pmset|System Settings/);
    for (const key of ['keep_awake', 'lock_screen', 'sleep_machine']) expect(find(s, key)!.guidance).toContain('systemd-logind');
    expect(find(s, 'volume')!.guidance).toContain('sound server');
    expect(find(s, 'lid_helper')!.guidance).toBe('systemd-logind is not reachable, so lid-closed mode cannot start.');
    expect(buildChecks(s).flatMap((c) => c.actions)).toEqual([]);
  });

  it.each([
    ['authorized', 'ok', 'Allowed'], ['provisional', 'ok', 'Allowed'], ['ephemeral', 'ok', 'Allowed'],
    ['not_determined', 'info', 'Not enabled yet'], ['denied', 'warn', 'Turned off'],
    ['unknown', 'info', 'Managed in System Settings'], [null, 'info', 'Managed in System Settings'],
  ])('notifications %s -> %s %s', (state, status, detail) => {
    const c = find(snapshot({ notifications_authorized: state }), 'notifications')!;
    expect([c.status, c.detail]).toEqual([status, detail]);
  });

  it.each([
    ['installed', null, 'ok', 'Allowed', ['open_login_items']],
    ['requires_approval', null, 'warn', 'Waiting for approval', ['open_login_items', 'reset_helper']],
    ['not_installed', null, 'info', 'Not set up', ['install_helper', 'open_login_items']],
    ['not_found', null, 'warn', 'Bundled helper missing', []],
    ['error', 'SMAppService unavailable (requires macOS 13+).', 'warn', 'Error', ['reset_helper', 'open_login_items']],
  ])('helper %s -> %s %s', (state, detail, status, shown, actions) => {
    const c = find(snapshot({ lid_close_helper: { state, detail } }), 'lid_helper')!;
    expect([c.status, c.detail, c.actions]).toEqual([status, shown, actions]);
  });

  it('uses the helper detail as guidance for an error, with a fallback', () => {
    expect(find(snapshot({ lid_close_helper: { state: 'error', detail: 'SMAppService unavailable (requires macOS 13+).' } }), 'lid_helper')!.guidance)
      .toBe('SMAppService unavailable (requires macOS 13+).');
    expect(find(snapshot({ lid_close_helper: { state: 'error', detail: null } }), 'lid_helper')!.guidance)
      .toBe('The helper reported an unexpected state.');
  });

  it.each([
    [{ last_heartbeat_secs_ago: null }, 'info', 'Connecting…', false],
    [{ conn: 'online', last_heartbeat_secs_ago: 30 }, 'ok', '30s ago', false],
    [{ conn: 'degraded', last_heartbeat_secs_ago: 95 }, 'warn', '1m ago · reconnecting', true],
    [{ conn: 'offline', last_heartbeat_secs_ago: 7200 }, 'warn', '2h ago', true],
  ] as const)('heartbeat %j', (over, status, detail, guided) => {
    const c = find(snapshot(over as Partial<Snapshot>), 'heartbeat')!;
    expect([c.status, c.detail, c.guidance !== undefined]).toEqual([status, detail, guided]);
  });
});
