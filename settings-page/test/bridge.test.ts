import { describe, expect, it, vi } from 'vitest';
import { createBridge, NO_BRIDGE, takeToken, type BridgeEnv } from '../src/bridge';

function env(hash: string, respond?: (url: string, init: RequestInit) => Response) {
  const history = { state: { keep: 1 }, replaceState: vi.fn() };
  const fetch = vi.fn(async (url: string, init: RequestInit) => respond!(url, init));
  const e: BridgeEnv = { location: { hash, pathname: '/index.html', search: '' }, history, fetch };
  return { e, history, fetch };
}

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

describe('invoke', () => {
  it('posts the arguments as JSON with the bearer token and returns the JSON result', async () => {
    const { e, fetch } = env('#token=t0k', () => new Response('{"ok":true}', { status: 200 }));
    const b = createBridge(e);
    await expect(b.invoke('settings_set_autostart', { enabled: true })).resolves.toEqual({ ok: true });
    const [url, init] = fetch.mock.calls[0];
    expect(url).toBe('/ipc/settings_set_autostart');
    expect(init.method).toBe('POST');
    expect((init.headers as Record<string, string>).Authorization).toBe('Bearer t0k');
    expect(JSON.parse(init.body as string)).toEqual({ enabled: true });
  });

  it('sends an empty object when there are no arguments and accepts a null result', async () => {
    const { e, fetch } = env('#token=t', () => new Response('null', { status: 200 }));
    await expect(createBridge(e).invoke('settings_stop_keep_awake')).resolves.toBeNull();
    expect(fetch.mock.calls[0][1].body).toBe('{}');
  });

  it.each([
    [400, 'unknown system pane: general', 'unknown system pane: general'],
    [500, 'lid_helper: connect failed', 'lid_helper: connect failed'],
    [401, '', 'HTTP 401'],
  ])('a %i rejects with the body text', async (status, body, message) => {
    const { e } = env('#token=t', () => new Response(body, { status }));
    await expect(createBridge(e).invoke('x')).rejects.toThrow(message);
  });

  it('rejects with the transport failure when the agent is gone', async () => {
    const { e } = env('#token=t', () => { throw new TypeError('Failed to fetch'); });
    await expect(createBridge(e).invoke('settings_snapshot')).rejects.toThrow('Failed to fetch');
  });
});
