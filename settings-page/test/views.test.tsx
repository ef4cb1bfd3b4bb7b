// Renders the views to HTML for representative states: what is shown, in what
// order, with which accessible names, and that agent text stays text.
import { describe, expect, it } from 'vitest';
import { renderToString } from 'preact-render-to-string';
import type { Bridge } from '../src/bridge';
import { initialState, PageModel, type PageState } from '../src/model';
import type { Snapshot } from '../src/types';
import { Page } from '../src/views';
import { snapshot } from './fixtures';

const bridge: Bridge = { available: true, invoke: async () => null as never };

function html(state: Partial<PageState>, snap: Partial<Snapshot> | null = {}): string {
  const m = new PageModel(bridge);
  m.state = { ...initialState(true), ...(snap === null ? {} : { snapshot: snapshot(snap) }), ...state };
  return renderToString(<Page model={m} />);
}

const text = (h: string) => h.replace(/<[^>]+>/g, '').replace(/&amp;/g, '&').replace(/&lt;/g, '<').replace(/&gt;/g, '>').replace(/&quot;/g, '"');
const sections = (h: string) => [...h.matchAll(/<section class="card" aria-label="([^"]+)"/g)].map((m) => m[1]);

/** The switch named by a label: its aria-checked and disabled state. */
function switchFor(h: string, label: string): { checked: string; disabled: boolean } | null {
  const lab = new RegExp(`<label class="switch-label" id="([^"]+)"[^>]*>${label}</label>`).exec(h);
  if (!lab) return null;
  const btn = new RegExp(`<button[^>]*aria-labelledby="${lab[1]}"[^>]*>`).exec(h);
  if (!btn) return null;
  return { checked: /aria-checked="(\w+)"/.exec(btn[0])![1], disabled: /\sdisabled/.test(btn[0]) };
}

describe('top-level views', () => {
  it('without a bridge shows only the fallback card', () => {
    const m = new PageModel({ available: false, invoke: async () => null as never });
    const h = renderToString(<Page model={m} />);
    expect(sections(h)).toEqual(['Open from the tray menu']);
    expect(text(h)).toContain("Settings aren't available here.");
    expect(text(h)).toContain('Orvanta → Settings…');
  });

  it.each([
    [null, 'Loading…'],
    ['HTTP 401', 'Settings error: HTTP 401'],
  ])('before the first snapshot with banner %s', (banner, shown) => {
    expect(text(html({ banner }, null))).toBe(shown);
  });

  it('main page: header, banner, CLI update banner and the eleven cards in order', () => {
    const h = html({ banner: 'Unpair failed: offline', cli: { state: 'needs_update', resolved_on_path: null } }, { conn: 'degraded' });
    const t = text(h);
    expect(t).toMatch(/^OrvantaReconnectingv0\.1\.7Unpair failed: offlineA newer orvanta CLI is available\.Update/);
    expect(sections(h)).toEqual([
      'Pairing', 'Remote commands', 'Startup', 'Current session', 'Lid-closed mode', 'Security checks',
      'Command-line tool', 'Updates', 'Privacy', 'Diagnostics', 'Contact support',
    ]);
  });
});

describe('main page details', () => {
  it('renders agent text as text, never as markup', () => {
    const evil = '<img src=x onerror=alert(1)>';
    const h = html(
      { update: { kind: 'result', result: { current: '0.1.7', latest: '0.2.0', update_available: true, download_url: '', notes: evil, error: null } } },
      { paired: { device_id: 'd', device_name: evil, display_name: `<b>x</b>`, paired_at: evil } },
    );
    expect(h).not.toContain('<img');
    expect(h).not.toContain('<b>x');
    expect(h).toContain('&lt;img src=x onerror=alert(1)>');
  });

  it('hides the display name when it equals the device name and shows it otherwise', () => {
    const same = text(html({}, { paired: { device_id: 'd', device_name: 'Mac', display_name: 'Mac', paired_at: 'x' } }));
    const other = text(html({}, { paired: { device_id: 'd', device_name: 'Mac', display_name: 'Work Mac', paired_at: 'x' } }));
    expect(same).not.toContain('Display name');
    expect(other).toContain('Display nameWork Mac');
  });

  it('unpaired: removed notice, pairing text and the support hint', () => {
    const t = text(html({}, { paired: null, conn: 'pairing', pairing_text: 'Pairing code: 123456', removed_notice: { device_label: 'Old Mac' } }));
    expect(t).toContain('Removed from dashboard“Old Mac” was removed from your Orvanta dashboard');
    expect(t).toContain('Pairing code: 123456');
    expect(t).toContain('Pair this Mac first (see Pairing above) to send a ticket from here.');
    expect(t).not.toContain('Send ticket');
  });

  it('switches are single controls named by their labels', () => {
    const h = html({ lidSwitch: true }, { remote_enabled: false, analytics_enabled: true });
    expect(switchFor(h, 'Accept remote commands')).toEqual({ checked: 'false', disabled: false });
    expect(switchFor(h, 'Share anonymous usage analytics')).toEqual({ checked: 'true', disabled: false });
    expect(switchFor(h, 'Keep awake with the lid closed')).toEqual({ checked: 'true', disabled: false });
    expect(switchFor(h, 'Attach diagnostics')).toEqual({ checked: 'true', disabled: false });
    expect(h).toMatch(/role="group" aria-label="Category"/);
    expect(h).toMatch(/role="group" aria-label="Custom keep-awake unit"/);
    expect(h).toMatch(/aria-label="Custom keep-awake amount"/);
  });

  it('the lid-closed switch is off and disabled without a ready helper', () => {
    const h = html({ lidSwitch: true }, { lid_close_helper: { state: 'requires_approval', detail: null } });
    expect(switchFor(h, 'Keep awake with the lid closed')).toEqual({ checked: 'false', disabled: true });
    expect(text(h)).toContain('Finish approving the helper under Lid-closed mode below to enable this.');
  });

  it('current session rows', () => {
    expect(text(html({}, { keep_awake_remaining_secs: 3661, lid_closed_active: true }))).toContain('Keep awake1h 01m remaining (lid closed)');
    expect(text(html({}, { keep_awake_remaining_secs: 3661, keep_awake_show_seconds: true }))).toContain('Keep awake1:01:01 remaining');
    const t = text(html({}, { pending: { action: 'lock_sleep', remaining_secs: 60 } }));
    expect(t).toContain('Pending actionLock + Sleep in 1:00');
    expect(t).toContain('Cancel pending action');
    expect(text(html({}))).toContain('Pending actionNone');
  });

  it.each([
    [true, null, true],
    [null, null, false],
    [true, 300, false],
  ])('stuck warning: disablesleep %s, remaining %s -> %s', (ds, rem, shown) => {
    const t = text(html({}, { disablesleep_active: ds, keep_awake_remaining_secs: rem }));
    expect(t.includes('Sleep is currently disabled but no session is active — likely left from a previous run.')).toBe(shown);
    expect(t.includes('Turn sleep back on')).toBe(shown);
  });

  it('status icons carry their accessible names', () => {
    const h = html({}, { remote_enabled: false, autostart_enabled: false });
    expect(h).toContain('role="img" aria-label="ok">✓</span>');
    expect(h).toContain('role="img" aria-label="warning">!</span>');
    expect(h).toContain('role="img" aria-label="info">·</span>');
  });

  it.each([
    [{ current: '0.1.7', latest: '0.2.0', update_available: true, download_url: '', notes: null, error: null },
      ['Download v0.2.0', 'Version 0.2.0 is available. Download the new build and replace Orvanta in your Applications folder.'], ["You're on the latest version."]],
    [{ current: '0.1.7', latest: '0.1.7', update_available: false, download_url: '', notes: null, error: null },
      ["You're on the latest version."], ['Download']],
    [{ current: '', latest: null, update_available: false, download_url: '', notes: null, error: 'fetch x: timeout' },
      ["Couldn't check for updates: fetch x: timeout"], ["You're on the latest version.", 'Download']],
  ])('update result %#', (result, present, absent) => {
    const t = text(html({ update: { kind: 'result', result } }));
    for (const p of present) expect(t).toContain(p);
    for (const a of absent) expect(t).not.toContain(a);
  });

  it('diagnostics export result', () => {
    const t = text(html({ exportState: { kind: 'done', result: { path: '/tmp/x/orvanta-diagnostics-1.json', bytes: 2048 } } }));
    expect(t).toContain('Saved orvanta-diagnostics-1.json (2.0 KB) and revealed in Finder.');
  });
});

describe('wizard', () => {
  it('opens on step 3 when already paired', () => {
    const t = text(html({ wizardStep: 'finish' }, { onboarding_complete: false }));
    expect(t).toMatch(/^Step 3 of 3v0\.1\.7You're setPaired as Studio Mac\./);
    expect(t).toContain('Done');
  });

  it('shows the code large with a copy button, or the plain text without one', () => {
    const withCode = text(html({ wizardStep: 'pair' }, { onboarding_complete: false, paired: null, pairing_text: 'Pairing code: 482913' }));
    expect(withCode).toContain('482913Copy code');
    const plain = text(html({ wizardStep: 'pair' }, { onboarding_complete: false, paired: null, pairing_text: 'Connecting to the dashboard…' }));
    expect(plain).toContain('Connecting to the dashboard…');
    expect(plain).not.toContain('Copy code');
  });

  it('on Linux the lid-closed card has nothing to install and the switch is ready', () => {
    const h = html({}, { platform: 'linux', lid_close_helper: { state: 'not_needed', detail: null } });
    const t = text(h);
    expect(t).toContain('systemd-logind to hold the lid switch');
    expect(t).toContain('Held by systemd-logind when needed');
    expect(t).not.toContain('Set up lid-closed mode');
    expect(t).not.toContain('this Mac');
    expect(switchFor(h, 'Keep awake with the lid closed')).toEqual({ checked: 'false', disabled: false });
  });

  it('on Linux without logind the lid-closed card says why and the switch stays off', () => {
    const detail = 'systemd-logind is not reachable, so lid-closed mode cannot start.';
    const h = html({ lidSwitch: true }, { platform: 'linux', lid_close_helper: { state: 'error', detail } });
    expect(text(h)).toContain(detail);
    expect(text(h)).not.toContain('Set up lid-closed mode');
    expect(switchFor(h, 'Keep awake with the lid closed')).toEqual({ checked: 'false', disabled: true });
  });
});

// Every view the page can show, for one platform's snapshot: the wizard's steps, the main page paired and not,
// with a result in every card that has one, while the first probes are still being asked, and the lid-closed
// helper in each state.
function everyView(platform: 'linux' | 'macos'): Array<[string, string]> {
  const base: Partial<Snapshot> = platform === 'linux'
    ? {
        platform, accessibility_trusted: null, can_change_volume: true, notifications_authorized: 'authorized',
        lid_close_helper: { state: 'not_needed', detail: null }, data_dir: '/home/a/.local/share/com.orvanta.desktop',
        paired: { device_id: 'dev-1', device_name: 'Studio Laptop', paired_at: '2025-01-02T03:04:05.000Z' },
      }
    : { platform };
  const label = platform === 'linux' ? 'Old Laptop' : 'Old Mac';
  const update = { kind: 'result', result: { current: '0.1.7', latest: '0.2.0', update_available: true, download_url: '', notes: null, error: null } } as const;
  const views: Array<[string, Partial<PageState>, Partial<Snapshot>]> = [
    ['welcome', { wizardStep: 'welcome' }, { onboarding_complete: false, paired: null }],
    ['pair', { wizardStep: 'pair' }, { onboarding_complete: false, paired: null, pairing_text: 'Pairing code: 482913' }],
    ['finish, remote on', { wizardStep: 'finish' }, { onboarding_complete: false }],
    ['finish, remote off', { wizardStep: 'finish' }, { onboarding_complete: false, remote_enabled: false }],
    ['main, paired, results', {
      update, exportState: { kind: 'done', result: { path: '/x/orvanta-diagnostics-1.json', bytes: 10 } },
      cli: { state: 'foreign', resolved_on_path: '/opt/bin/orvanta' }, cliAction: { kind: 'done' },
    }, {}],
    ['main, the package\'s CLI', { cli: { state: 'installed', resolved_on_path: '/usr/bin/orvanta', packaged: true } }, {}],
    ['main, unpaired and removed', {}, { paired: null, conn: 'pairing', removed_notice: { device_label: label }, remote_enabled: false, autostart_enabled: false }],
    ['main, no tray host', {}, { tray_host_present: false }],
    ['finish, no tray host', { wizardStep: 'finish' }, { onboarding_complete: false, tray_host_present: false }],
    ['main, checking', {}, { checking: true, can_keep_awake: false, can_lock_screen: false, can_sleep_machine: false, lid_close_helper: { state: 'checking', detail: null } }],
    ...(['not_installed', 'requires_approval', 'error', 'not_found'] as const).map((state): [string, Partial<PageState>, Partial<Snapshot>] =>
      [`main, helper ${state}`, {}, { lid_close_helper: { state, detail: 'x' }, can_keep_awake: false, can_lock_screen: false, can_sleep_machine: false, can_change_volume: false }]),
  ];
  return views.map(([name, state, snap]) => [name, text(html(state, { ...base, ...snap }))]);
}

describe('the computer as the page names it', () => {
  it.each(everyView('linux'))('on Linux, %s says "computer", never "Mac" or "menu bar"', (_name, t) => {
    expect(t).not.toMatch(/Mac|Finder|Applications|menu bar|menu-bar/);
  });

  it('without a tray host the page says once how to get the icon; with one, or on macOS, it says nothing', () => {
    const hint = 'This desktop shows no tray icon for Orvanta';
    const linux = Object.fromEntries(everyView('linux'));
    for (const view of ['main, no tray host', 'finish, no tray host']) {
      expect(linux[view].split(hint).length - 1).toBe(1);
      expect(linux[view]).toContain('gnome-shell-extension-appindicator');
    }
    expect(linux['main, paired, results']).not.toContain(hint);
    for (const [, v] of everyView('macos')) expect(v).not.toContain(hint);
  });

  it('on Linux the wizard, the cards and the updates name the computer and the package', () => {
    const t = everyView('linux').map(([, v]) => v).join('\n');
    for (const shown of [
      'to this computer from the web.', 'put the computer to sleep', 'unpair this computer at any time',
      'Pair this computer', 'link this computer with your account', 'finds this computer online.',
      'will run on this computer.', 'want this computer to listen.', 'so this computer has been unpaired.',
      'Pair this computer first (see Pairing above)', 'Download the new package from the download page and install it over the old one.',
      'download the new package (.deb) from the download page and install it; it replaces the old one.', 'and its folder opened.',
      'Installed with the package: /usr/bin/orvanta runs this agent\'s CLI.',
    ]) expect(t).toContain(shown);
  });

  it('on macOS the specified texts stay exactly', () => {
    const t = everyView('macos').map(([, v]) => v).join('\n');
    for (const shown of [
      'A small menu-bar agent that lets you safely send power actions — lock, sleep, keep-awake — to this Mac from the web.',
      'Lock the screen, put the Mac to sleep, or keep it awake during a long task.',
      'Turn remote commands off or unpair this Mac at any time from Settings or the tray menu.',
      'Pair this Mac', 'Enter this code in the Orvanta dashboard to link this Mac with your account.',
      'Launches the tray agent automatically when you log in so the dashboard always finds this Mac online.',
      'Commands from the dashboard, CLI, and shortcuts will run on this Mac.',
      'Remote commands are off. You can re-enable from the tray menu when you want this Mac to listen.',
      '“Old Mac” was removed from your Orvanta dashboard, so this Mac has been unpaired. Enter the code below to pair it again.',
      'Pair this Mac first (see Pairing above) to send a ticket from here.',
      'Version 0.2.0 is available. Download the new build and replace Orvanta in your Applications folder.',
      'Updating is manual — download the new build and drag it into Applications, replacing the old one. Your pairing and settings are preserved.',
      'and revealed in Finder.',
      'Show the keep-awake countdown as 2:59:12 instead of 2h 59m — in the menu bar and here.',
    ]) expect(t).toContain(shown);
  });
});

describe('before the first probes answer', () => {
  it.each(['linux', 'macos'])('on %s the checks and the lid-closed state read "Checking…", not missing', (platform) => {
    const h = html({}, {
      platform, checking: true, can_keep_awake: false, can_lock_screen: false, can_sleep_machine: false,
      can_change_volume: platform === 'linux' ? false : undefined, lid_close_helper: { state: 'checking', detail: null },
    });
    const t = text(h);
    expect(t).not.toMatch(/Unavailable|Error|Permission needed|Set up lid-closed mode/);
    expect(t).toContain('Can keep machine awakeChecking…');
    expect(t).toContain('Can lock screenChecking…');
    expect(t).toContain('Can sleep machineChecking…');
    expect(t).toContain(platform === 'linux' ? 'Lid switchChecking…' : 'HelperChecking…');
    expect(h).not.toContain('aria-label="warning"');
  });
});

describe('the command-line card', () => {
  it('takes the package\'s own command as installed, with nothing to remove or replace', () => {
    const t = text(html({ cli: { state: 'installed', resolved_on_path: '/usr/bin/orvanta', packaged: true } }, { platform: 'linux' }));
    expect(t).toContain('StatusInstalled');
    expect(t).not.toMatch(/Remove from PATH|Replace on PATH|A different orvanta/);
    const ours = text(html({ cli: { state: 'installed', resolved_on_path: '/usr/local/bin/orvanta' } }, { platform: 'linux' }));
    expect(ours).toContain('Remove from PATH');
  });
});
