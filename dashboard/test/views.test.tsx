// Renders the views to HTML for representative states: what is shown, in what order, with which accessible names,
// what is disabled and why, and that text from the backend stays text.
import { describe, expect, it } from 'vitest';
import { renderToString } from 'preact-render-to-string';
import { Dashboard, initialState, NEW_UI, type DashState, type DeviceUi } from '../src/app';
import type { Backend } from '../src/backend';
import { REASON_OFFLINE, REASON_PAIRING, REASON_REMOTE_OFF } from '../src/model';
import type { Command, Device } from '../src/types';
import { ConfigError, Page } from '../src/views/page';
import { at, command, device, NOW, ticket } from './fixtures';

const OWNER = { id: 'u-1', email: 'owner@example.com' };

function html(patch: Partial<DashState> = {}, signedIn = true): string {
  const app = new Dashboard({} as Backend, { now: () => NOW });
  app.state = {
    ...initialState(false, NOW),
    ...(signedIn ? { auth: { kind: 'signed_in' as const, owner: OWNER }, devices: [] } : {}),
    ...patch,
  };
  return renderToString(<Page app={app} />);
}

const withDevices = (devices: Device[], commands: Record<string, Command[]> = {}, extra: Partial<DashState> = {}) =>
  html({ devices, commands, ...extra });
const ui = (over: Partial<DeviceUi>) => ({ 'dev-1': { ...NEW_UI, ...over } });

const decode = (s: string) =>
  s.replace(/&lt;/g, '<').replace(/&gt;/g, '>').replace(/&quot;/g, '"').replace(/&#39;/g, "'").replace(/&amp;/g, '&');
const text = (h: string) => decode(h.replace(/<[^>]+>/g, ''));

/** The card of the computer named `name`, by its heading. */
function card(h: string, name: string): string {
  const cards = h.split('<section class="card device').slice(1);
  const found = cards.find((c) => new RegExp(`<h2 class="[^"]*" id="[^"]+">${name}</h2>`).test(c));
  if (!found) throw new Error(`no card named ${name}`);
  return found;
}
const cardNames = (h: string) => [...h.matchAll(/<h2 class="device-name" id="[^"]+">([^<]+)<\/h2>/g)].map((m) => decode(m[1]));
/** Accessible names of the buttons: aria-label where given, else their text. */
const buttons = (h: string) =>
  [...h.matchAll(/<button([^>]*)>(.*?)<\/button>/g)].map((m) => decode(/aria-label="([^"]+)"/.exec(m[1])?.[1] ?? text(m[2])));

describe('frame', () => {
  it('while Auth has not answered, and before the first read after sign-in: Loading…', () => {
    expect(text(html({ auth: { kind: 'starting' } }))).toBe('OrvantaLoading…');
    expect(text(html({ devices: null }))).toMatch(/Your computersLoading…$/);
  });

  it('signed out: the sign-in card with labelled fields, the link only where the project sends e-mail', () => {
    const plain = html({ auth: { kind: 'signed_out' } }, false);
    expect(plain).toMatch(/<label class="field"><span class="field-label">E-mail<\/span><input[^>]*type="email"[^>]*autocomplete="email"/);
    expect(plain).toMatch(/<label class="field"><span class="field-label">Password<\/span><input[^>]*type="password"[^>]*autocomplete="current-password"/);
    expect(plain).toContain('role="group" aria-label="Account"');
    expect(buttons(plain)).toEqual(['Sign in', 'Create account', 'Sign in']);
    const withLink = html({ auth: { kind: 'signed_out' }, magicLink: true }, false);
    expect(buttons(withLink)).toContain('E-mail me a link');
    const refused = html({ auth: { kind: 'signed_out' }, authNotice: { kind: 'error', text: 'Wrong e-mail address or password.' } }, false);
    expect(refused).toContain('role="alert">Wrong e-mail address or password.</p>');
  });

  it('signed in: the owner, sign-out, pairing, and an empty list that explains pairing', () => {
    const h = html();
    expect(text(h)).toMatch(/^Orvantaowner@example\.comSign outPair a device/);
    expect(text(h)).toContain('No computers yetInstall Orvanta on a computer and start it. It shows a six-digit pairing code in its tray menu and in its settings window: enter that code under “Pair a device” above, and the computer appears here.');
    expect(h).toMatch(/<span class="field-label">Pairing code<\/span><input[^>]*inputmode="numeric"[^>]*autocomplete="one-time-code"[^>]*aria-describedby="pair-hint"/);
    expect(h).toMatch(/<button type="submit" class="btn primary" disabled>Pair<\/button>/);
  });

  it.each([
    [{ pairNotice: { kind: 'error' as const, text: 'That code has expired.' } }, 'role="alert">That code has expired.</p>'],
    [{ pairNotice: { kind: 'ok' as const, text: 'Paired.' } }, 'role="status">Paired.</p>'],
    [{ loadError: 'Can’t reach the server.' }, '<p class="banner" role="alert">Couldn’t refresh: Can’t reach the server.</p>'],
    [{ pageNotice: { kind: 'ok' as const, text: 'Removed “Studio”.' } }, 'role="status">Removed “Studio”.</p>'],
  ])('notices: %j', (patch, shown) => expect(html(patch)).toContain(shown));

  it('config error', () => {
    const t = text(renderToString(<ConfigError message='config.json has no "supabaseAnonKey".' />));
    expect(t).toBe('OrvantaThis dashboard is not set upconfig.json has no "supabaseAnonKey".Build it with VITE_SUPABASE_URL and VITE_SUPABASE_ANON_KEY, or put a config.json beside index.html.');
  });
});

describe('device cards', () => {
  const fleet = [
    device({ id: 'dev-3', name: 'Work laptop', platform: 'macos', online: false, last_seen_at: at(-3 * 3600 - 60) }),
    device({ id: 'dev-1', name: 'studio-desktop', display_name: 'Studio', keep_awake_until: at(4800), keep_awake_lid_closed: true }),
    device({ id: 'dev-2', name: 'Kitchen PC', remote_enabled: false }),
    device({ id: 'dev-4', name: 'Attic', online: false, last_seen_at: null, token_issued: false }),
  ];

  it('online first, then by name; each card a region named by its heading', () => {
    const h = withDevices(fleet);
    expect(cardNames(h)).toEqual(['Kitchen PC', 'Studio', 'Attic', 'Work laptop']);
    expect(h).toContain('<section class="card device is-online" aria-labelledby="device-dev-1"');
    expect(h).toContain('id="device-dev-1">Studio</h2>');
  });

  it.each([
    ['Studio', 'StatusOnline · last seen just nowRemote commandsOnKeep awakeUntil ', null],
    ['Kitchen PC', 'StatusOnline · last seen just nowRemote commandsOffKeep awakeOffPlatformLinuxApp version0.1.7', REASON_REMOTE_OFF],
    ['Work laptop', 'StatusOffline · last seen 3 h agoRemote commandsOnKeep awakeOffPlatformmacOS', REASON_OFFLINE],
    ['Attic', 'StatusOffline · never seen', REASON_PAIRING],
  ])('%s: its facts, and its actions disabled only with the reason shown', (name, facts, reason) => {
    const c = card(withDevices(fleet), name);
    expect(text(c)).toContain(facts);
    const fieldset = /<fieldset class="actions"([^>]*)>/.exec(c)![1];
    if (reason === null) {
      expect(fieldset).not.toContain('disabled');
      expect(c).not.toContain('class="note"');
    } else {
      expect(fieldset).toMatch(/ disabled aria-describedby="actions-reason-dev-\d"/);
      expect(c).toContain(`class="note" id="actions-reason-${/dev-\d/.exec(fieldset)![0]}">${reason}</p>`);
    }
  });

  it('keep awake shows its end, the time left and the lid; the display name stands over the own name', () => {
    const c = card(withDevices(fleet), 'Studio');
    expect(c).toMatch(/Until <time datetime="2026-03-14T16:40:00\.000Z" title="[^"]+">[^<]+<\/time> · 1 h 20 min left · lid closed/);
    expect(text(c)).toContain('StudioRenamestudio-desktop');
    expect(buttons(c)).toContain('Rename Studio');
  });

  it('every control is named for a screen reader', () => {
    const c = card(withDevices(fleet), 'Studio');
    expect(buttons(c)).toEqual([
      'Rename Studio',
      'Now', '10 s', '1 min', '5 min', 'Custom', 'Lock', 'Sleep', 'Lock + Sleep',
      'Keep awake for 30 min', 'Keep awake for 1 h', 'Keep awake for 2 h', 'Stop keep awake',
      'Minutes', 'Hours', 'Keep awake for the custom time',
      'Play/Pause', 'Volume down', 'Volume up', 'Mute',
      'Send notification',
      'Remove device Studio',
    ]);
    for (const group of ['Delay', 'Custom keep-awake unit']) expect(c).toContain(`role="group" aria-label="${group}"`);
    // step="any": with the default step of 1 the browser would refuse to submit "1.5" hours.
    expect(c).toMatch(/<input class="input number" type="number" min="1" step="any" aria-label="Custom keep-awake time"/);
    expect(c).toMatch(/<label class="check"><input type="checkbox"\/><span>Keep awake with the lid closed<\/span><\/label>/);
    expect(c).toMatch(/<span class="field-label">Title<\/span><input/);
    expect(c).toMatch(/<span class="field-label">Message<\/span><textarea/);
    for (const g of ['Lock and sleep', 'Keep awake', 'Media and volume', 'Send notification', 'History']) {
      expect(c).toMatch(new RegExp(`aria-labelledby="([^"]+)"[^]*?<h3 class="group-title" id="\\1">${g}</h3>`));
    }
  });

  it('a running delayed action: its countdown and a named Cancel; then "Cancelling…" once asked', () => {
    const held = command({ id: 'c-9', action: 'lock_sleep', status: 'held', payload: { delay_secs: 60 }, ago: 18, expires_at: at(162) });
    const c = card(withDevices([device({ display_name: 'Studio' })], { 'dev-1': [held] }), 'Studio');
    expect(c).toContain('<div class="countdown" role="group" aria-label="Delayed action"><span>Lock + Sleep in <span class="countdown-clock" role="timer" aria-live="off">0:42</span></span>');
    expect(buttons(c)).toContain('Cancel Lock + Sleep');
    const asked = card(withDevices([device({ display_name: 'Studio' })], { 'dev-1': [held] }, { cancelling: ['c-9'] }), 'Studio');
    expect(asked).toMatch(/<button type="button" class="btn secondary small" disabled aria-label="Cancelling Lock \+ Sleep">Cancelling…<\/button>/);
    // After a reload the page knows it from the history: an open cancel request names the command.
    const request = command({ action: 'cancel_pending_lock', payload: { command_id: 'c-9' }, ago: 2 });
    const reloaded = card(withDevices([device({ display_name: 'Studio' })], { 'dev-1': [request, held] }), 'Studio');
    expect(buttons(reloaded)).toEqual(expect.arrayContaining(['Cancelling Lock + Sleep', 'Cancelling Lock + Sleep after 1 min']));
    expect(buttons(reloaded)).not.toContain('Cancel Lock + Sleep');
  });

  it('renaming: a labelled field with the own name as hint, and the refusal as an alert', () => {
    const c = card(withDevices([device({ display_name: 'Studio' })], {}, { ui: ui({ renaming: true, renameError: 'The display name is too long.' }) }), 'Studio');
    expect(c).toMatch(/<span class="field-label">Display name<\/span><input[^>]*value="Studio" placeholder="studio-desktop" aria-invalid="true" aria-describedby="rename-error-dev-1"/);
    expect(text(c)).toContain('Leave it empty to use the computer’s own name, “studio-desktop”.');
    expect(c).toContain('id="rename-error-dev-1" role="alert">The display name is too long.</p>');
    expect(buttons(c).slice(0, 2)).toEqual(['Save', 'Cancel']);
  });

  it('"Remove device" asks first', () => {
    const c = card(withDevices([device()], {}, { ui: ui({ confirmRemove: true }) }), 'studio-desktop');
    expect(c).toContain('role="group" aria-label="Remove device" aria-describedby="remove-text-dev-1"');
    expect(text(c)).toContain('Remove “studio-desktop” from your dashboard? Orvanta on it unpairs itself and shows a new pairing code.');
    expect(buttons(c).slice(-2)).toEqual(['Remove', 'Keep it']);
  });

  it('the card’s own notice', () => {
    const c = card(withDevices([device()], {}, { ui: ui({ notice: { kind: 'error', text: 'Couldn’t send “Lock”: Can’t reach the server.' } }) }), 'studio-desktop');
    expect(c).toContain('role="alert">Couldn’t send “Lock”: Can’t reach the server.</p>');
  });
});

describe('history and tickets', () => {
  const history = [
    command({ id: 'h1', action: 'volume_up', status: 'queued', ago: 1 }),
    command({ id: 'h2', action: 'lock_sleep', status: 'held', payload: { delay_secs: 60 }, ago: 18, expires_at: at(162) }),
    command({ id: 'h3', action: 'send_notification', payload: { title: 'Dinner', body: '' }, status: 'succeeded', ago: 130 }),
    command({ id: 'h4', action: 'media_play_pause', status: 'failed', error: 'media_play_pause: no media player', ago: 300 }),
    command({ id: 'h5', action: 'lock', payload: { delay_secs: 300 }, status: 'cancelled', ago: 3000 }),
    command({ id: 'h6', action: 'sleep', status: 'queued', ago: 7200 }),
    command({ id: 'h7', action: 'mute_toggle', status: 'failed', error: 'expired', ago: 10800 }),
  ];

  it('every state, newest first, with the failure’s text, the time left and Cancel where it can be', () => {
    const c = card(withDevices([device()], { 'dev-1': history }), 'studio-desktop');
    const rows = [...c.matchAll(/<tr data-state="(\w+)">(.*?)<\/tr>/g)].map((m) => [m[1], text(m[2])]);
    expect(rows).toEqual([
      ['queued', 'Volume upjust nowQueuedCancel'],
      ['held', 'Lock + Sleep after 1 min18 s agoHeldfires in 0:42Cancel'],
      ['succeeded', 'Notification “Dinner”2 min agoSucceeded'],
      ['failed', 'Play/Pause5 min agoFailedmedia_play_pause: no media player'],
      ['cancelled', 'Lock after 5 min50 min agoCancelled'],
      ['expired', 'Sleep2 h agoExpired'],
      ['expired', 'Mute3 h agoExpired'],
    ]);
    expect(c).toContain('<th scope="col">Action</th><th scope="col">When</th><th scope="col">State</th>');
    expect(buttons(c)).toEqual(expect.arrayContaining(['Cancel Volume up', 'Cancel Lock + Sleep after 1 min']));
    expect(c).toContain('<p class="sr-only" aria-live="polite">Volume up: Queued</p>');
  });

  it('a long history shows the newest eight and offers the rest', () => {
    const many = Array.from({ length: 11 }, (_, i) => command({ id: `m${i}`, status: 'succeeded', ago: 60 * (i + 1) }));
    const c = card(withDevices([device()], { 'dev-1': many }), 'studio-desktop');
    expect([...c.matchAll(/<tr data-state=/g)]).toHaveLength(8);
    expect(buttons(c)).toContain('Show all 11');
    expect(text(card(withDevices([device()], { 'dev-1': [] }), 'studio-desktop'))).toContain('HistoryNo commands yet.');
  });

  it.each<[string, Partial<DeviceUi>, DashState['tickets'], string]>([
    ['closed', {}, {}, ''],
    ['loading', { ticketsOpen: true }, { 'dev-1': null }, 'Support ticketsLoading…'],
    ['none', { ticketsOpen: true }, { 'dev-1': [] }, 'Support ticketsThis computer has sent no support tickets.'],
    ['one', { ticketsOpen: true }, { 'dev-1': [ticket()] }, 'Support ticketsVolume keys do nothingbugNothing happens.2 days ago · Orvanta 0.1.7 on Linux'],
  ])('tickets: %s', (_n, over, tickets, shown) => {
    const c = card(withDevices([device()], {}, { ui: ui(over), tickets }), 'studio-desktop');
    const details = /<details class="tickets"( open)?>(.*?)<\/details>/.exec(c)!;
    expect(details[1] !== undefined).toBe(shown !== '');
    if (shown !== '') expect(text(details[2])).toBe(shown);
  });
});

describe('text from the backend', () => {
  it('stays text, never markup', () => {
    const evil = '<img src=x onerror=alert(1)>';
    const h = withDevices(
      [device({ display_name: evil, app_version: evil })],
      { 'dev-1': [command({ action: 'send_notification', payload: { title: evil }, status: 'failed', error: evil })] },
      { ui: ui({ ticketsOpen: true }), tickets: { 'dev-1': [ticket({ subject: evil, message: evil, category: evil })] } },
    );
    expect(h).not.toContain('<img');
    expect(h).toContain('&lt;img src=x onerror=alert(1)>');
  });

  it('says "computer", never "Mac"', () => {
    const h = withDevices(
      [device({ platform: 'macos' }), device({ id: 'dev-2', online: false }), device({ id: 'dev-3', remote_enabled: false }), device({ id: 'dev-4', token_issued: false })],
      {},
      { ui: ui({ confirmRemove: true, renaming: true }) },
    );
    expect(text(h) + text(html({ auth: { kind: 'signed_out' }, magicLink: true }, false)) + text(html())).not.toMatch(/\bMac\b/);
  });
});
