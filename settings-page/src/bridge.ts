// The only code that talks to the agent. The agent opens the page with a
// one-time bearer token in the URL fragment; the fragment never reaches the
// server, and we strip it from the address bar so it does not linger in
// history or get copied along with the URL.

export const NO_BRIDGE = 'no IPC bridge';

export interface Bridge {
  readonly available: boolean;
  invoke<T = unknown>(command: string, args?: Record<string, unknown>): Promise<T>;
}

export interface BridgeEnv {
  location: { hash: string; pathname: string; search: string };
  history: { state: unknown; replaceState(data: unknown, unused: string, url?: string): void };
  fetch: (input: string, init: RequestInit) => Promise<Response>;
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

export function createBridge(env: BridgeEnv): Bridge {
  const token = takeToken(env);
  return {
    available: token !== null,
    async invoke<T>(command: string, args: Record<string, unknown> = {}): Promise<T> {
      if (token === null) throw new Error(NO_BRIDGE);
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
