// The only code that talks to the agent. The agent opens the page with a
// one-time token in the URL fragment; the fragment never reaches the server,
// and we strip it from the address bar. The page trades that token once for
// the session's bearer token (POST /session), after which the address, as a
// browser's history keeps it, is spent. The bearer is kept in memory and in
// sessionStorage, so a reload of this tab goes on without the spent address.

export const NO_BRIDGE = 'no IPC bridge';
export const SESSION_PATH = '/session';
export const BEARER_KEY = 'orvanta.bearer';

export interface Bridge {
  readonly available: boolean;
  invoke<T = unknown>(command: string, args?: Record<string, unknown>): Promise<T>;
}

export type BearerStore = Pick<Storage, 'getItem' | 'setItem'>;

export interface BridgeEnv {
  location: { hash: string; pathname: string; search: string };
  history: { state: unknown; replaceState(data: unknown, unused: string, url?: string): void };
  fetch: (input: string, init: RequestInit) => Promise<Response>;
  /** The tab's sessionStorage; null where storage is refused (the bearer then lives in memory only). */
  storage: BearerStore | null;
}

/** Reads and removes the token from the fragment; other fragment keys are kept. */
export function takeToken(env: Pick<BridgeEnv, 'location' | 'history'>): string | null {
  const raw = env.location.hash.replace(/^#/, '');
  if (!raw) return null;
  const params = new URLSearchParams(raw);
  const token = params.get('token');
  if (token === null) return null;
  params.delete('token');
  const rest = params.toString();
  env.history.replaceState(env.history.state, '', env.location.pathname + env.location.search + (rest ? '#' + rest : ''));
  return token || null;
}

/** The text a failed command carries: the agent's error body, or the transport failure. */
export function errorText(e: unknown): string {
  if (e instanceof Error) return e.message;
  return String(e);
}

function stored(storage: BearerStore | null): string | null {
  try {
    return storage?.getItem(BEARER_KEY) || null;
  } catch {
    return null;
  }
}

function store(storage: BearerStore | null, bearer: string): void {
  try {
    storage?.setItem(BEARER_KEY, bearer);
  } catch {
    // Memory alone then: a reload needs a fresh address.
  }
}

export function createBridge(env: BridgeEnv): Bridge {
  const oneTime = takeToken(env);
  // A bearer this tab traded for before (a reload) wins over an address token, which is spent by then.
  let bearer = stored(env.storage);
  let trading: Promise<string> | null = null;

  async function trade(): Promise<string> {
    const res = await env.fetch(SESSION_PATH, {
      method: 'POST',
      headers: { Authorization: 'Bearer ' + oneTime },
      credentials: 'same-origin',
      cache: 'no-store',
    });
    const body = await res.text();
    if (!res.ok) throw new Error(body || `HTTP ${res.status}`);
    let token: unknown;
    try {
      token = (JSON.parse(body) as { token?: unknown }).token;
    } catch {
      token = undefined;
    }
    if (typeof token !== 'string' || token === '') throw new Error('session: unreadable response');
    bearer = token;
    store(env.storage, token);
    return token;
  }

  /** The bearer, trading the address token first if need be: once for every call that waits on it. */
  function session(): Promise<string> {
    if (bearer !== null) return Promise.resolve(bearer);
    if (trading === null) {
      // A failed trade (the agent not answering yet) is tried again by the next call.
      trading = trade().finally(() => {
        trading = null;
      });
    }
    return trading;
  }

  return {
    available: oneTime !== null || bearer !== null,
    async invoke<T>(command: string, args: Record<string, unknown> = {}): Promise<T> {
      if (oneTime === null && bearer === null) throw new Error(NO_BRIDGE);
      const token = await session();
      const res = await env.fetch('/ipc/' + encodeURIComponent(command), {
        method: 'POST',
        headers: { Authorization: 'Bearer ' + token, 'Content-Type': 'application/json' },
        body: JSON.stringify(args),
        credentials: 'same-origin',
        cache: 'no-store',
      });
      const body = await res.text();
      if (!res.ok) throw new Error(body || `HTTP ${res.status}`);
      try {
        return JSON.parse(body) as T;
      } catch {
        throw new Error(`${command}: unreadable response`);
      }
    },
  };
}
