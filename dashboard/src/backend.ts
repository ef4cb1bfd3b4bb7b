// The only code that talks to the backend, and only through supabase-js: Auth for the owner's session, the three
// reads, the owner functions and the one direct delete. Every answer comes back as a Result; nothing throws.

import {
  createClient, type AuthError, type RealtimeClientOptions, type Session, type SupportedStorage, type User,
} from '@supabase/supabase-js';
import type { BackendError, ClaimAnswer, Command, Device, Owner, Queued, Result, Ticket, Withdrawal } from './types';

export const DEVICE_COLUMNS =
  'id,name,display_name,platform,claimed_at,online,last_seen_at,remote_enabled,keep_awake_until,keep_awake_lid_closed,app_version,token_issued';
export const COMMAND_COLUMNS = 'id,device_id,action,payload,status,error,created_at,completed_at,expires_at';
export const TICKET_COLUMNS = 'id,device_id,category,subject,message,app_version,platform,created_at';
export const HISTORY_LIMIT = 50;
export const TICKETS_LIMIT = 20;
/** A request that hangs would stall the poll behind it; past this it fails and the next poll tries again. */
export const REQUEST_TIMEOUT_MS = 15_000;

export interface Backend {
  /** Called with the owner on every sign-in (and at start with a kept session), null on sign-out. */
  onAuthChange(fn: (owner: Owner | null) => void): () => void;
  /** Asks Auth who the session belongs to; an error means the kept session is no good. */
  getUser(): Promise<Result<Owner | null>>;
  /** `signedIn` is false when the project first wants the address confirmed by e-mail. */
  signUp(email: string, password: string): Promise<Result<{ signedIn: boolean }>>;
  signIn(email: string, password: string): Promise<Result<void>>;
  sendLink(email: string, redirectTo: string): Promise<Result<void>>;
  signOut(): Promise<Result<void>>;
  devices(): Promise<Result<Device[]>>;
  commands(deviceId: string): Promise<Result<Command[]>>;
  tickets(deviceId: string): Promise<Result<Ticket[]>>;
  claim(code: string): Promise<Result<ClaimAnswer>>;
  rename(deviceId: string, displayName: string | null): Promise<Result<void>>;
  queue(deviceId: string, action: string, payload: Record<string, unknown>, expiresInSecs: number): Promise<Result<Queued>>;
  withdraw(commandId: string): Promise<Result<Withdrawal>>;
  remove(deviceId: string): Promise<Result<void>>;
}

export interface BackendOptions {
  url: string;
  anonKey: string;
  /** Tests hand in their own; the page uses the browser's. */
  fetch?: typeof fetch;
  storage?: SupportedStorage;
  /** The page opens no Realtime channel; Node before 22 has no WebSocket for supabase-js to find, so tests name one. */
  webSocket?: RealtimeClientOptions['transport'];
}

function authError(e: AuthError): BackendError {
  const status = e.status ?? 0;
  // No answer at all: supabase-js names it AuthRetryableFetchError with status 0.
  const code = status === 0 && e.name === 'AuthRetryableFetchError' ? 'network' : (e.code ?? e.name);
  return { source: 'auth', code, message: e.message, status };
}

interface PostgrestFailure {
  error: { message: string; code: string } | null;
  status: number;
}

function dataError(r: PostgrestFailure): BackendError {
  const e = r.error!;
  if (r.status === 0) {
    // supabase-js turns a rejected fetch into "{name}: {message}"; the time-out below rejects as TimeoutError.
    const timedOut = /^(TimeoutError|AbortError)\b/.test(e.message);
    return { source: 'data', code: timedOut ? 'timeout' : 'network', message: e.message, status: 0 };
  }
  return { source: 'data', code: e.code ?? '', message: e.message ?? '', status: r.status };
}

function ownerOf(user: User | null | undefined): Owner | null {
  return user ? { id: user.id, email: user.email ?? '' } : null;
}

const ok = <T>(value: T): Result<T> => ({ ok: true, value });

export function createBackend(opts: BackendOptions): Backend {
  const baseFetch = opts.fetch ?? ((input: RequestInfo | URL, init?: RequestInit) => globalThis.fetch(input, init));
  const timedFetch: typeof fetch = (input, init) =>
    baseFetch(input, { ...init, signal: init?.signal ?? AbortSignal.timeout(REQUEST_TIMEOUT_MS) });
  const client = createClient(opts.url, opts.anonKey, {
    // The poll is the retry: a failed read is simply read again 2.5 s later.
    db: { retry: false },
    global: { fetch: timedFetch },
    auth: { persistSession: true, autoRefreshToken: true, detectSessionInUrl: true, storage: opts.storage },
    ...(opts.webSocket ? { realtime: { transport: opts.webSocket } } : {}),
  });

  async function data<T>(q: PromiseLike<PostgrestFailure & { data: unknown }>): Promise<Result<T>> {
    const r = await q;
    return r.error ? { ok: false, error: dataError(r) } : ok(r.data as T);
  }

  return {
    onAuthChange(fn) {
      const { data: sub } = client.auth.onAuthStateChange((_event, session: Session | null) => {
        // supabase-js holds its lock while it calls back; a call into it from here would wait for itself.
        setTimeout(() => fn(ownerOf(session?.user)), 0);
      });
      return () => sub.subscription.unsubscribe();
    },
    async getUser() {
      const { data: d, error } = await client.auth.getUser();
      return error ? { ok: false, error: authError(error) } : ok(ownerOf(d.user));
    },
    async signUp(email, password) {
      const { data: d, error } = await client.auth.signUp({ email, password });
      return error ? { ok: false, error: authError(error) } : ok({ signedIn: d.session !== null });
    },
    async signIn(email, password) {
      const { error } = await client.auth.signInWithPassword({ email, password });
      return error ? { ok: false, error: authError(error) } : ok(undefined);
    },
    async sendLink(email, redirectTo) {
      const { error } = await client.auth.signInWithOtp({ email, options: { emailRedirectTo: redirectTo } });
      return error ? { ok: false, error: authError(error) } : ok(undefined);
    },
    async signOut() {
      // This browser only: the owner's other sign-ins stay, and signing out never waits on the network.
      const { error } = await client.auth.signOut({ scope: 'local' });
      return error ? { ok: false, error: authError(error) } : ok(undefined);
    },
    devices: () => data<Device[]>(client.from('owner_devices').select(DEVICE_COLUMNS)),
    commands: (deviceId) =>
      data<Command[]>(
        client.from('commands').select(COMMAND_COLUMNS).eq('device_id', deviceId)
          .order('created_at', { ascending: false }).limit(HISTORY_LIMIT),
      ),
    tickets: (deviceId) =>
      data<Ticket[]>(
        client.from('support_tickets').select(TICKET_COLUMNS).eq('device_id', deviceId)
          .order('created_at', { ascending: false }).limit(TICKETS_LIMIT),
      ),
    claim: (code) => data<ClaimAnswer>(client.rpc('claim_pairing_code', { p_code: code })),
    async rename(deviceId, displayName) {
      const r = await data<unknown>(client.rpc('rename_device', { p_device_id: deviceId, p_display_name: displayName }));
      return r.ok ? ok(undefined) : r;
    },
    queue: (deviceId, action, payload, expiresInSecs) =>
      data<Queued>(
        client.rpc('queue_command', {
          p_device_id: deviceId, p_action: action, p_payload: payload, p_expires_in_secs: expiresInSecs,
        }),
      ),
    withdraw: (commandId) => data<Withdrawal>(client.rpc('withdraw_command', { p_command_id: commandId })),
    async remove(deviceId) {
      const r = await data<unknown>(client.from('devices').delete().eq('id', deviceId));
      return r.ok ? ok(undefined) : r;
    },
  };
}
