import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { Bridge } from '../src/bridge';
import { ACTION_BANNER_HOLD_MS, nextLidSwitch, nextWizardStep, PageModel, POLL_MS, stuckSleepDisabled } from '../src/model';
import type { Snapshot } from '../src/types';
import { snapshot } from './fixtures';

type Handler = (args: Record<string, unknown>) => unknown;

/** A scripted agent: handlers per command (a thrown Error becomes a rejection); every call is recorded. */
function fakeBridge(handlers: Record<string, Handler> = {}, available = true) {
  const calls: Array<[string, Record<string, unknown>]> = [];
  let current: Snapshot = snapshot();
  const bridge: Bridge = {
    available,
    async invoke<T>(command: string, args: Record<string, unknown> = {}): Promise<T> {
      calls.push([command, args]);
      const h = handlers[command];
      if (h) return h(args) as T;
      if (command === 'settings_snapshot') return current as T;
      if (command === 'settings_cli_status') return { state: 'installed', resolved_on_path: '/usr/local/bin/orvanta' } as T;
      if (command === 'settings_check_for_updates') {
        return { current: '0.1.7', latest: '0.1.7', update_available: false, download_url: '', notes: null, error: null } as T;
      }
      return null as T;
    },
  };
  return {
    bridge,
    calls,
    names: () => calls.map((c) => c[0]),
    setSnapshot: (s: Snapshot) => { current = s; },
  };
}

const fail = (text: string): Handler => () => { throw new Error(text); };

async function started(f: ReturnType<typeof fakeBridge>) {
  const m = new PageModel(f.bridge, { log: () => {} });
  m.start();
  await vi.advanceTimersByTimeAsync(0);
  return m;
}

beforeEach(() => { vi.useFakeTimers(); });
afterEach(() => { vi.useRealTimers(); });

describe('start-up and polling', () => {
  it('without a bridge invokes nothing', async () => {
    const f = fakeBridge({}, false);
    const m = await started(f);
    await vi.advanceTimersByTimeAsync(5 * POLL_MS);
    expect(f.calls).toEqual([]);
    expect(m.state.bridge).toBe(false);
  });

  it('loads the snapshot, CLI status and one update check, then polls once a second', async () => {
    const f = fakeBridge();
    const m = await started(f);
    expect(f.names().sort()).toEqual(['settings_check_for_updates', 'settings_cli_status', 'settings_snapshot']);
    expect(m.state.snapshot?.version).toBe('0.1.7');
    expect(m.state.cli?.state).toBe('installed');
    expect(m.state.update.kind).toBe('result');
    await vi.advanceTimersByTimeAsync(3 * POLL_MS);
    expect(f.names().filter((n) => n === 'settings_snapshot')).toHaveLength(4);
    expect(f.names().filter((n) => n !== 'settings_snapshot')).toHaveLength(2);
  });

  it('shows a snapshot failure in the banner, keeps the last snapshot and clears on success', async () => {
    let broken = false;
    const f = fakeBridge({ settings_snapshot: () => { if (broken) throw new Error('agent busy'); return snapshot({ version: '9' }); } });
    const m = await started(f);
    broken = true;
    await vi.advanceTimersByTimeAsync(POLL_MS);
    expect(m.state.banner).toBe('agent busy');
    expect(m.state.snapshot?.version).toBe('9');
    broken = false;
    await vi.advanceTimersByTimeAsync(POLL_MS);
    expect(m.state.banner).toBeNull();
  });

  it('before the first snapshot, a failure is the only thing to show', async () => {
    const m = await started(fakeBridge({ settings_snapshot: fail('HTTP 401') }));
    expect(m.state.snapshot).toBeNull();
    expect(m.state.banner).toBe('HTTP 401');
  });

  it('stops polling and drops late results once disposed', async () => {
    let release!: (s: Snapshot) => void;
    const f = fakeBridge({ settings_snapshot: () => new Promise<Snapshot>((r) => { release = r; }) });
    const m = new PageModel(f.bridge, { log: () => {} });
    m.start();
    m.dispose();
    release(snapshot());
    await vi.advanceTimersByTimeAsync(5 * POLL_MS);
    expect(m.state.snapshot).toBeNull();
    expect(f.names().filter((n) => n === 'settings_snapshot')).toHaveLength(1);
  });
});

describe('switches and banners', () => {
  it('updates a setting optimistically, invokes it and refreshes', async () => {
    const f = fakeBridge();
    const m = await started(f);
    f.calls.length = 0;
    const done = m.setSetting('analytics_enabled', false);
    expect(m.state.snapshot?.analytics_enabled).toBe(false);
    await done;
    expect(f.calls).toEqual([['settings_set_analytics_enabled', { enabled: false }], ['settings_snapshot', {}]]);
    expect(m.state.snapshot?.analytics_enabled).toBe(true); // the agent's value wins
    expect(m.state.banner).toBeNull();
  });

  it('keeps an autostart failure visible through the refresh and the next poll', async () => {
    const f = fakeBridge({ settings_set_autostart: fail('launchctl exited 5') });
    const m = await started(f);
    await m.setSetting('autostart_enabled', false);
    expect(m.state.banner).toBe('Autostart toggle failed: launchctl exited 5');
    await vi.advanceTimersByTimeAsync(POLL_MS);
    expect(m.state.banner).toBe('Autostart toggle failed: launchctl exited 5');
    await vi.advanceTimersByTimeAsync(ACTION_BANNER_HOLD_MS);
    expect(m.state.banner).toBeNull();
  });

  it.each([
    ['unpair', (m: PageModel) => m.confirmUnpair(), 'settings_unpair', 'Unpair failed: offline'],
    ['dismiss', (m: PageModel) => m.dismissRemovedNotice(), 'dismiss_removed_notice', 'Could not dismiss notice: offline'],
    ['clear lid', (m: PageModel) => m.clearLidClosed(), 'settings_clear_lid_closed', "Couldn't clear lid-closed state: offline"],
  ])('%s failure goes to the banner', async (_n, act, command, text) => {
    const m = await started(fakeBridge({ [command]: fail('offline') }));
    m.askUnpair();
    await act(m);
    expect(m.state.banner).toBe(text);
    expect(m.state.unpairConfirm).toBe(command === 'settings_unpair' ? false : true);
    expect(m.state.unpairing).toBe(false);
  });

  it('silently ignores a failing remote switch; the refresh shows the real value', async () => {
    const f = fakeBridge({ settings_set_remote_enabled: fail('nope') });
    const m = await started(f);
    await m.setSetting('remote_enabled', false);
    expect(m.state.banner).toBeNull();
    expect(m.state.snapshot?.remote_enabled).toBe(true);
  });
});

describe('keep-awake and lid-closed', () => {
  it('starts an ordinary session unless the lid-closed switch is on', async () => {
    const f = fakeBridge();
    const m = await started(f);
    await m.startKeepAwake(1800);
    m.setLidSwitch(true);
    await m.startKeepAwake(3600);
    const starts = f.calls.filter(([n]) => n.startsWith('settings_start_keep_awake'));
    expect(starts).toEqual([['settings_start_keep_awake', { secs: 1800 }], ['settings_start_keep_awake_lid', { secs: 3600 }]]);
  });

  it('shows a failed start in the card and clears it on the next start', async () => {
    let failing = true;
    const m = await started(fakeBridge({ settings_start_keep_awake_lid: () => { if (failing) throw new Error('lid_helper: not approved'); return null; } }));
    m.setLidSwitch(true);
    await m.startKeepAwake(60);
    expect(m.state.keepAwakeError).toBe('lid_helper: not approved');
    expect(m.state.banner).toBeNull();
    failing = false;
    await m.startKeepAwake(60);
    expect(m.state.keepAwakeError).toBeNull();
  });

  it.each([
    ['first snapshot with a lid session', false, true, 'installed', true, true],
    ['first snapshot without one', true, true, 'installed', false, false],
    ['later snapshots keep the user choice', true, false, 'installed', false, true],
    ['helper removed forces it off', true, false, 'not_installed', true, false],
    ['awaiting approval forces it off', true, true, 'requires_approval', true, false],
    ['Linux needs no helper: ready', true, false, 'not_needed', false, true],
    ['Linux without logind forces it off', true, false, 'error', false, false],
  ])('lid switch: %s', (_n, current, first, state, active, out) => {
    const s = snapshot({ lid_close_helper: { state, detail: null }, lid_closed_active: active });
    expect(nextLidSwitch(current, s, first)).toBe(out);
  });

  it('on Linux the lid switch starts lid-closed sessions without a helper', async () => {
    const f = fakeBridge();
    f.setSnapshot(snapshot({ platform: 'linux', lid_close_helper: { state: 'not_needed', detail: null } }));
    const m = await started(f);
    m.setLidSwitch(true);
    await m.startKeepAwake(600);
    expect(f.calls.map(([c]) => c)).toContain('settings_start_keep_awake_lid');
  });

  it('the lid switch cannot be turned on without a ready helper', async () => {
    const f = fakeBridge();
    f.setSnapshot(snapshot({ lid_close_helper: { state: 'requires_approval', detail: null } }));
    const m = await started(f);
    m.setLidSwitch(true);
    expect(m.state.lidSwitch).toBe(false);
  });

  it.each([
    [true, false, null, true],
    [null, false, null, false],
    [false, false, null, false],
    [true, true, null, false],
    [true, false, 120, false],
  ])('stuck warning for disablesleep %s, lid %s, remaining %s -> %s', (ds, lid, rem, out) => {
    expect(stuckSleepDisabled(snapshot({ disablesleep_active: ds, lid_closed_active: lid, keep_awake_remaining_secs: rem }))).toBe(out);
  });

  it('reset uninstalls then installs the helper and refreshes; a failure lands in the card', async () => {
    const f = fakeBridge({ settings_install_helper: fail('SMAppService register failed') });
    const m = await started(f);
    f.calls.length = 0;
    await m.resetHelper();
    expect(f.names()).toEqual(['settings_uninstall_helper', 'settings_install_helper', 'settings_snapshot']);
    expect(m.state.helperAction).toEqual({ kind: 'error', message: 'SMAppService register failed' });
  });

  it('a check action failure only goes to the console', async () => {
    const log = vi.fn();
    const f = fakeBridge({ settings_open_system_pane: fail('open x: exited 1') });
    const m = new PageModel(f.bridge, { log });
    m.start();
    await vi.advanceTimersByTimeAsync(0);
    await m.runCheckAction('open_login_items');
    expect(f.calls.find(([n]) => n === 'settings_open_system_pane')?.[1]).toEqual({ pane: 'login_items' });
    expect(log).toHaveBeenCalledWith('check action open_login_items failed:', 'open x: exited 1');
    expect(m.state.banner).toBeNull();
    expect(m.state.checkBusy).toEqual([]);
  });
});

describe('cards with their own results', () => {
  it('a thrown update check becomes a result carrying only the error', async () => {
    const m = await started(fakeBridge({ settings_check_for_updates: fail('fetch https://x/latest.json: timeout') }));
    expect(m.state.update).toEqual({
      kind: 'result',
      result: { current: '', latest: null, update_available: false, download_url: '', notes: null, error: 'fetch https://x/latest.json: timeout' },
    });
  });

  it('CLI install reports done and reloads the status; removal failure is kept', async () => {
    const f = fakeBridge({ settings_uninstall_cli_from_path: fail('osascript: User canceled.') });
    const m = await started(f);
    f.calls.length = 0;
    await m.installCli();
    expect(f.names()).toEqual(['settings_install_cli_on_path', 'settings_cli_status']);
    expect(m.state.cliAction.kind).toBe('done');
    await m.removeCli();
    expect(m.state.cliAction).toEqual({ kind: 'error', message: 'osascript: User canceled.' });
  });

  it('sends a trimmed ticket and empties the form; blank fields send nothing', async () => {
    const f = fakeBridge();
    const m = await started(f);
    m.setSupportField({ subject: '   ', message: 'text' });
    await m.sendTicket();
    expect(f.names()).not.toContain('submit_support_ticket');
    m.setSupportField({ category: 'billing', subject: '  Charged twice ', message: '\nTwo invoices.\n', attach: false });
    await m.sendTicket();
    expect(f.calls.find(([n]) => n === 'submit_support_ticket')?.[1]).toEqual({
      category: 'billing', subject: 'Charged twice', message: 'Two invoices.', includeDiagnostics: false,
    });
    expect(m.state.support).toMatchObject({ subject: '', message: '', category: 'billing', status: { kind: 'sent' } });
  });

  it('keeps the form when a ticket fails', async () => {
    const m = await started(fakeBridge({ submit_support_ticket: fail('HTTP 502: bad gateway') }));
    m.setSupportField({ subject: 'S', message: 'M' });
    await m.sendTicket();
    expect(m.state.support).toMatchObject({ subject: 'S', message: 'M', status: { kind: 'error', message: 'HTTP 502: bad gateway' } });
  });
});

describe('onboarding', () => {
  it.each([
    [null, false, 'welcome'],
    [null, true, 'finish'],
    ['welcome', true, 'welcome'],
    ['pair', false, 'pair'],
    ['pair', true, 'finish'],
    ['finish', false, 'finish'],
  ] as const)('step %s, paired %s -> %s', (cur, paired, out) => {
    expect(nextWizardStep(cur, paired)).toBe(out);
  });

  it('moves from pairing to finish when a snapshot says paired', async () => {
    const f = fakeBridge();
    f.setSnapshot(snapshot({ onboarding_complete: false, paired: null, conn: 'pairing' }));
    const m = await started(f);
    expect(m.state.wizardStep).toBe('welcome');
    m.wizardGetStarted();
    expect(m.state.wizardStep).toBe('pair');
    f.setSnapshot(snapshot({ onboarding_complete: false }));
    await vi.advanceTimersByTimeAsync(POLL_MS);
    expect(m.state.wizardStep).toBe('finish');
  });

  it('"Done" becomes usable again when completion fails', async () => {
    const log = vi.fn();
    const f = fakeBridge({ settings_complete_onboarding: fail('EACCES') });
    const m = new PageModel(f.bridge, { log });
    m.start();
    await vi.advanceTimersByTimeAsync(0);
    await m.completeOnboarding();
    expect(m.state.finishing).toBe(false);
    expect(log).toHaveBeenCalledWith('complete_onboarding failed', 'EACCES');
  });
});
