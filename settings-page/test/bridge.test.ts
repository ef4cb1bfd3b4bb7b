import { describe, expect, it, vi } from 'vitest';
import { BEARER_KEY, createBridge, NO_BRIDGE, SESSION_PATH, takeToken, type BridgeEnv } from '../src/bridge';

const SPENT = 'This settings address has been used already. Open Settings from the Orvanta menu again.';

/** A tab: its address, its sessionStorage, and an agent that trades `one-time` for `bearer` once. */
function env(hash: string, respond?: (url: string, init: RequestInit) => Response, saved: Record<string, string> = {}) {
  const history = { state: { keep: 1 }, replaceState: vi.fn() };
  const storage = new Map(Object.entries(saved));
  let traded = false;
  const agent = (url: string, init: RequestInit): Response => {
    const auth = (init.headers as Record<string, string>).Authorization;
    if (url === SESSION_PATH) {
      if (auth !== 'Bearer one-time' || traded) return new Response(SPENT, { status: 401 });
      traded = true;
      return new Response('{"token":"bearer"}', { status: 200 });
    }
    if (auth !== 'Bearer bearer') return new Response('unauthorized', { status: 401 });
    return respond!(url, init);
  };
  const fetch = vi.fn(async (url: string, init: RequestInit) => agent(url, init));
  const e: BridgeEnv = {
    location: { hash, pathname: '/index.html', search: '' },
    history,
    fetch,
    storage: { getItem: (k) => storage.get(k) ?? null, setItem: (k, v) => void storage.set(k, v) },
  };
  return { e, history, fetch, storage };
}

const ok = (body = 'null') => () => new Response(body, { status: 200 });

describe('token from the fragment', () => {
  it.each([
    ['#token=abc123', 'abc123', '/index.html'],
    ['#token=abc123&view=x', 'abc123', '/index.html#view=x'],
  ])('%s takes the token and rewrites the address to %s', (hash, token, url) => {
    const { e, history } = env(hash);
    expect(takeToken(e)).toBe(token);
    expect(history.replaceState).toHaveBeenCalledWith({ keep: 1 }, '', url);
  });

  it.each(['', '#', '#view=x', '#token='])('%j gives no bridge and invokes nothing', async (hash) => {
    const { e, fetch } = env(hash);
    const b = createBridge(e);
    expect(b.available).toBe(false);
    await expect(b.invoke('settings_snapshot')).rejects.toThrow(NO_BRIDGE);
    expect(fetch).not.toHaveBeenCalled();
  });
});

describe('the one-time token', () => {
  it('is traded once for the bearer, however many calls wait for it, and the bearer kept for a reload', async () => {
    const { e, fetch, storage } = env('#token=one-time', ok());
    const b = createBridge(e);
    await Promise.all([b.invoke('settings_snapshot'), b.invoke('settings_cli_status'), b.invoke('settings_snapshot')]);
    const urls = fetch.mock.calls.map(([url]) => url);
    expect(urls.filter((u) => u === SESSION_PATH)).toHaveLength(1);
    expect(urls[0]).toBe(SESSION_PATH);
    expect(fetch.mock.calls[0][1].method).toBe('POST');
    expect(storage.get(BEARER_KEY)).toBe('bearer');
  });

  it('a reload of the tab goes on with the kept bearer, without the spent address', async () => {
    const { e, fetch } = env('', ok('{"conn":"online"}'), { [BEARER_KEY]: 'bearer' });
    const b = createBridge(e);
    expect(b.available).toBe(true);
    await expect(b.invoke('settings_snapshot')).resolves.toEqual({ conn: 'online' });
    expect(fetch.mock.calls.map(([url]) => url)).toEqual(['/ipc/settings_snapshot']);
  });

  it('a spent address opens nothing: every call fails with the agent\'s text and is tried again', async () => {
    const first = env('#token=one-time', ok());
    await createBridge(first.e).invoke('settings_snapshot');
    // The same address again, in a tab of its own (from the history): the agent refuses the spent token.
    const { e, fetch } = env('#token=spent', ok());
    const b = createBridge(e);
    expect(b.available).toBe(true);
    await expect(b.invoke('settings_snapshot')).rejects.toThrow(SPENT);
    await expect(b.invoke('settings_snapshot')).rejects.toThrow(SPENT);
    expect(fetch.mock.calls.map(([url]) => url)).toEqual([SESSION_PATH, SESSION_PATH]);
  });

  it('works without storage, in memory', async () => {
    const { e, fetch } = env('#token=one-time', ok());
    const b = createBridge({ ...e, storage: null });
    await b.invoke('settings_snapshot');
    await b.invoke('settings_snapshot');
    expect(fetch.mock.calls.map(([url]) => url)).toEqual([SESSION_PATH, '/ipc/settings_snapshot', '/ipc/settings_snapshot']);
  });
});

describe('invoke', () => {
  it('posts the arguments as JSON with the bearer token and returns the JSON result', async () => {
    const { e, fetch } = env('#token=one-time', () => new Response('{"ok":true}', { status: 200 }));
    const b = createBridge(e);
    await expect(b.invoke('settings_set_autostart', { enabled: true })).resolves.toEqual({ ok: true });
    const [url, init] = fetch.mock.calls[1];
    expect(url).toBe('/ipc/settings_set_autostart');
    expect(init.method).toBe('POST');
    expect((init.headers as Record<string, string>).Authorization).toBe('Bearer bearer');
    expect(JSON.parse(init.body as string)).toEqual({ enabled: true });
  });

  it('sends an empty object when there are no arguments and accepts a null result', async () => {
    const { e, fetch } = env('#token=one-time', ok());
    await expect(createBridge(e).invoke('settings_stop_keep_awake')).resolves.toBeNull();
    expect(fetch.mock.calls[1][1].body).toBe('{}');
  });

  it.each([
    [400, 'unknown system pane: general', 'unknown system pane: general'],
    [500, 'lid_helper: connect failed', 'lid_helper: connect failed'],
    [401, '', 'HTTP 401'],
  ])('a %i rejects with the body text', async (status, body, message) => {
    const { e } = env('#token=one-time', () => new Response(body, { status }));
    await expect(createBridge(e).invoke('x')).rejects.toThrow(message);
  });

  it('rejects with the transport failure when the agent is gone, and trades when it is back', async () => {
    const { e, fetch } = env('#token=one-time', ok());
    const real = fetch.getMockImplementation()!;
    fetch.mockImplementationOnce(async () => { throw new TypeError('Failed to fetch'); });
    const b = createBridge(e);
    await expect(b.invoke('settings_snapshot')).rejects.toThrow('Failed to fetch');
    fetch.mockImplementation(real);
    await expect(b.invoke('settings_snapshot')).resolves.toBeNull();
  });
});
