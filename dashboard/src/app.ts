// The page's state and every action it takes. The views read `state` and call these methods; the backend, the
// clock, the timers and the page's visibility are handed in, so all of it runs in tests without a browser.

import type { Backend } from './backend';
import {
  actionText, cancelRequested, claimRefusalText, CODE_LENGTH, deviceName, errorText, expiresInSecs, isOpen,
  parseDisplayName,
} from './model';
import { keepFresh, type Timers, type Visibility } from './refresh';
import type { Command, Device, Owner, Ticket } from './types';

export const TICK_MS = 1000;

export interface Notice {
  kind: 'ok' | 'error';
  text: string;
}

export interface DeviceUi {
  /** A command request is on its way: the card's actions wait for it. */
  busy: boolean;
  notice: Notice | null;
  renaming: boolean;
  renameError: string | null;
  confirmRemove: boolean;
  removing: boolean;
  ticketsOpen: boolean;
}

export type AuthState = { kind: 'starting' } | { kind: 'signed_out' } | { kind: 'signed_in'; owner: Owner };

export interface DashState {
  magicLink: boolean;
  auth: AuthState;
  authBusy: boolean;
  authNotice: Notice | null;
  /** Null until the first answer after sign-in. */
  devices: Device[] | null;
  loadError: string | null;
  pageNotice: Notice | null;
  commands: Record<string, Command[]>;
  /** Loaded once a device's ticket list is opened; null while loading. */
  tickets: Record<string, Ticket[] | null>;
  ui: Record<string, DeviceUi>;
  /** Delayed commands whose cancel has been sent to their computer and that are not final yet. */
  cancelling: string[];
  pairBusy: boolean;
  pairNotice: Notice | null;
  /** The time the views show against, on the server's clock as far as it is known. */
  now: number;
}

export interface AppDeps {
  now?: () => number;
  timers?: Timers & { setInterval(fn: () => void, ms: number): unknown; clearInterval(h: unknown): void };
  visibility?: Visibility;
  /** Where an e-mailed sign-in link leads back to. */
  redirectTo?: string;
  magicLink?: boolean;
}

export const NEW_UI: DeviceUi = {
  busy: false, notice: null, renaming: false, renameError: null, confirmRemove: false, removing: false, ticketsOpen: false,
};

export function initialState(magicLink: boolean, now: number): DashState {
  return {
    magicLink,
    auth: { kind: 'starting' },
    authBusy: false,
    authNotice: null,
    devices: null,
    loadError: null,
    pageNotice: null,
    commands: {},
    tickets: {},
    ui: {},
    cancelling: [],
    pairBusy: false,
    pairNotice: null,
    now,
  };
}

const alwaysVisible: Visibility = { visible: () => true, onChange: () => () => {} };

/** A clock difference smaller than this is left alone, so countdowns do not jitter with network delay. */
const OFFSET_SLACK_MS = 1000;

export class Dashboard {
  state: DashState;
  private listeners = new Set<() => void>();
  private readonly clock: () => number;
  private readonly timers: NonNullable<AppDeps['timers']>;
  private readonly visibility: Visibility;
  private readonly redirectTo: string;
  /** Server time minus our time, learnt from the answers to our own commands. */
  private offset = 0;
  /** Bumped at every change of owner, so that answers for the previous one are dropped. */
  private generation = 0;
  private stopPoll: (() => void) | null = null;
  private tick: unknown = null;
  private unsubscribe: (() => void) | null = null;
  private disposed = false;

  constructor(private readonly backend: Backend, deps: AppDeps = {}) {
    this.clock = deps.now ?? (() => Date.now());
    this.timers = deps.timers ?? {
      setTimeout: (fn, ms) => setTimeout(fn, ms),
      clearTimeout: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
      setInterval: (fn, ms) => setInterval(fn, ms),
      clearInterval: (h) => clearInterval(h as ReturnType<typeof setInterval>),
    };
    this.visibility = deps.visibility ?? alwaysVisible;
    this.redirectTo = deps.redirectTo ?? '';
    this.state = initialState(deps.magicLink ?? false, this.clock());
  }

  private serverNow(): number {
    return this.clock() + this.offset;
  }

  subscribe(fn: () => void): () => void {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }

  private set(patch: Partial<DashState>): void {
    if (this.disposed) return;
    this.state = { ...this.state, ...patch };
    for (const fn of this.listeners) fn();
  }

  private ui(id: string): DeviceUi {
    return this.state.ui[id] ?? NEW_UI;
  }

  private patchUi(id: string, patch: Partial<DeviceUi>): void {
    this.set({ ui: { ...this.state.ui, [id]: { ...this.ui(id), ...patch } } });
  }

  start(): void {
    if (this.unsubscribe !== null || this.disposed) return;
    this.unsubscribe = this.backend.onAuthChange((owner) => this.ownerChanged(owner));
    this.tick = this.timers.setInterval(() => this.set({ now: this.serverNow() }), TICK_MS);
  }

  dispose(): void {
    this.stopPoll?.();
    this.stopPoll = null;
    this.unsubscribe?.();
    if (this.tick !== null) this.timers.clearInterval(this.tick);
    this.tick = null;
    this.disposed = true;
    this.listeners.clear();
  }

  private signedInAs(): Owner | null {
    return this.state.auth.kind === 'signed_in' ? this.state.auth.owner : null;
  }

  ownerChanged(owner: Owner | null): void {
    const current = this.signedInAs();
    // A refreshed token is the same owner: nothing to reload.
    if (owner !== null && current?.id === owner.id) return;
    if (owner === null && this.state.auth.kind === 'signed_out') return;
    this.generation++;
    this.stopPoll?.();
    this.stopPoll = null;
    const fresh = initialState(this.state.magicLink, this.serverNow());
    if (owner === null) {
      this.set({ ...fresh, auth: { kind: 'signed_out' }, authNotice: this.state.authNotice });
      return;
    }
    this.set({ ...fresh, auth: { kind: 'signed_in', owner } });
    this.stopPoll = keepFresh(() => this.refresh(), this.visibility, this.timers);
    void this.checkUser();
  }

  /** A kept session may belong to an account that is gone; Auth says so, and the page signs out. */
  private async checkUser(): Promise<void> {
    const gen = this.generation;
    const r = await this.backend.getUser();
    if (gen !== this.generation || r.ok) return;
    if (r.error.status === 401 || r.error.status === 403) {
      this.set({ authNotice: { kind: 'error', text: errorText(r.error) } });
      await this.signOut();
    }
  }

  // -------------------------------------------------------------------------------------------------------------
  // Signing in and out

  async signIn(email: string, password: string): Promise<void> {
    if (this.state.authBusy) return;
    this.set({ authBusy: true, authNotice: null });
    const r = await this.backend.signIn(email.trim(), password);
    this.set({ authBusy: false, authNotice: r.ok ? null : { kind: 'error', text: errorText(r.error) } });
  }

  async signUp(email: string, password: string): Promise<void> {
    if (this.state.authBusy) return;
    this.set({ authBusy: true, authNotice: null });
    const address = email.trim();
    const r = await this.backend.signUp(address, password);
    let notice: Notice | null;
    if (!r.ok) notice = { kind: 'error', text: errorText(r.error) };
    else if (r.value.signedIn) notice = null;
    else notice = { kind: 'ok', text: `Check your e-mail: we sent a link to ${address} to confirm the address. Then sign in here.` };
    this.set({ authBusy: false, authNotice: notice });
  }

  async sendLink(email: string): Promise<void> {
    if (this.state.authBusy || !this.state.magicLink) return;
    const address = email.trim();
    if (address === '') {
      this.set({ authNotice: { kind: 'error', text: 'Enter your e-mail address first.' } });
      return;
    }
    this.set({ authBusy: true, authNotice: null });
    const r = await this.backend.sendLink(address, this.redirectTo);
    this.set({
      authBusy: false,
      authNotice: r.ok
        ? { kind: 'ok', text: `Check your e-mail: we sent a sign-in link to ${address}.` }
        : { kind: 'error', text: errorText(r.error) },
    });
  }

  /** supabase-js drops this browser's session before it asks Auth to revoke it, so a failed revoke changes nothing here. */
  async signOut(): Promise<void> {
    await this.backend.signOut();
    this.ownerChanged(null);
  }

  // -------------------------------------------------------------------------------------------------------------
  // Reading

  /** Everything the page shows, read again: the devices, each one's history, and the open ticket lists. */
  async refresh(): Promise<void> {
    if (this.signedInAs() === null) return;
    const gen = this.generation;
    const listed = await this.backend.devices();
    if (gen !== this.generation) return;
    if (!listed.ok) {
      this.set({ loadError: errorText(listed.error) });
      return;
    }
    const devices = listed.value;
    const [histories, tickets] = await Promise.all([
      Promise.all(devices.map((d) => this.backend.commands(d.id))),
      Promise.all(devices.map((d) => (this.ui(d.id).ticketsOpen ? this.backend.tickets(d.id) : null))),
    ]);
    if (gen !== this.generation) return;
    let loadError: string | null = null;
    const commands: Record<string, Command[]> = {};
    const ticketLists: Record<string, Ticket[] | null> = {};
    devices.forEach((d, i) => {
      const h = histories[i];
      if (h.ok) commands[d.id] = h.value;
      else {
        commands[d.id] = this.state.commands[d.id] ?? [];
        loadError ??= errorText(h.error);
      }
      const t = tickets[i];
      if (t === null) return;
      if (t.ok) ticketLists[d.id] = t.value;
      else {
        ticketLists[d.id] = this.state.tickets[d.id] ?? [];
        loadError ??= errorText(t.error);
      }
    });
    const open = new Set(Object.values(commands).flat().filter(isOpen).map((c) => c.id));
    this.set({
      devices,
      commands,
      tickets: { ...this.state.tickets, ...ticketLists },
      cancelling: this.state.cancelling.filter((id) => open.has(id)),
      loadError,
      now: this.serverNow(),
    });
  }

  async toggleTickets(deviceId: string, open: boolean): Promise<void> {
    if (this.ui(deviceId).ticketsOpen === open) return;
    this.patchUi(deviceId, { ticketsOpen: open });
    if (!open) return;
    const gen = this.generation;
    if (!(deviceId in this.state.tickets)) this.set({ tickets: { ...this.state.tickets, [deviceId]: null } });
    const r = await this.backend.tickets(deviceId);
    if (gen !== this.generation) return;
    if (r.ok) this.set({ tickets: { ...this.state.tickets, [deviceId]: r.value } });
    else {
      this.set({ tickets: { ...this.state.tickets, [deviceId]: this.state.tickets[deviceId] ?? [] } });
      this.patchUi(deviceId, { notice: { kind: 'error', text: `Couldn’t load the support tickets: ${errorText(r.error)}` } });
    }
  }

  // -------------------------------------------------------------------------------------------------------------
  // Pairing, naming, removing

  /** True when the code was taken (the field can be emptied). */
  async claim(code: string): Promise<boolean> {
    if (this.state.pairBusy) return false;
    if (!new RegExp(`^\\d{${CODE_LENGTH}}$`).test(code)) {
      this.set({ pairNotice: { kind: 'error', text: 'Enter the six digits that Orvanta shows on the computer.' } });
      return false;
    }
    const gen = this.generation;
    this.set({ pairBusy: true, pairNotice: null });
    const r = await this.backend.claim(code);
    if (gen !== this.generation) return false;
    let notice: Notice;
    if (!r.ok) notice = { kind: 'error', text: errorText(r.error) };
    else if (r.value.error !== null || r.value.device_id === null) notice = { kind: 'error', text: claimRefusalText(r.value.error ?? '') };
    else notice = { kind: 'ok', text: 'Paired. The computer finishes pairing within a few seconds.' };
    this.set({ pairBusy: false, pairNotice: notice });
    if (notice.kind === 'ok') void this.refresh();
    return notice.kind === 'ok';
  }

  startRename(deviceId: string): void {
    this.patchUi(deviceId, { renaming: true, renameError: null });
  }

  cancelRename(deviceId: string): void {
    this.patchUi(deviceId, { renaming: false, renameError: null });
  }

  async rename(deviceId: string, text: string): Promise<void> {
    const parsed = parseDisplayName(text);
    if (!parsed.ok) {
      this.patchUi(deviceId, { renameError: parsed.error });
      return;
    }
    const gen = this.generation;
    const r = await this.backend.rename(deviceId, parsed.value);
    if (gen !== this.generation) return;
    if (!r.ok) {
      this.patchUi(deviceId, { renameError: errorText(r.error) });
      return;
    }
    this.set({ devices: (this.state.devices ?? []).map((d) => (d.id === deviceId ? { ...d, display_name: parsed.value } : d)) });
    this.patchUi(deviceId, { renaming: false, renameError: null });
  }

  askRemove(deviceId: string): void {
    this.patchUi(deviceId, { confirmRemove: true });
  }

  keepDevice(deviceId: string): void {
    this.patchUi(deviceId, { confirmRemove: false });
  }

  async confirmRemove(deviceId: string): Promise<void> {
    if (this.ui(deviceId).removing) return;
    const device = this.state.devices?.find((d) => d.id === deviceId);
    const gen = this.generation;
    this.patchUi(deviceId, { removing: true });
    const r = await this.backend.remove(deviceId);
    if (gen !== this.generation) return;
    if (!r.ok) {
      this.patchUi(deviceId, { removing: false, confirmRemove: false, notice: { kind: 'error', text: `Couldn’t remove it: ${errorText(r.error)}` } });
      return;
    }
    const name = device ? deviceName(device) : 'The computer';
    this.set({
      devices: (this.state.devices ?? []).filter((d) => d.id !== deviceId),
      pageNotice: { kind: 'ok', text: `Removed “${name}”. Orvanta on it unpairs itself within a minute.` },
    });
  }

  // -------------------------------------------------------------------------------------------------------------
  // Commands

  /** True once the backend has taken the command. */
  async queue(deviceId: string, action: string, payload: Record<string, unknown> = {}): Promise<boolean> {
    if (this.ui(deviceId).busy) return false;
    const gen = this.generation;
    this.patchUi(deviceId, { busy: true, notice: null });
    const expires = expiresInSecs(action, payload);
    const sent = this.clock();
    const r = await this.backend.queue(deviceId, action, payload, expires);
    if (gen !== this.generation) return false;
    if (!r.ok) {
      this.patchUi(deviceId, {
        busy: false,
        notice: { kind: 'error', text: `Couldn’t send ${actionText({ action, payload })}: ${errorText(r.error)}` },
      });
      return false;
    }
    // The server stamped expires_at from its own clock, so our clock's difference from it is known to about half
    // a round trip; countdowns and "last seen" then read the server's time.
    const answered = this.clock();
    const serverAt = Date.parse(r.value.expires_at) - expires * 1000;
    if (Number.isFinite(serverAt)) {
      const offset = serverAt - (sent + answered) / 2;
      if (Math.abs(offset - this.offset) > OFFSET_SLACK_MS) this.offset = offset;
    }
    // Shown at once, before the next read brings the row itself.
    const row: Command = {
      id: r.value.id, device_id: deviceId, action, payload, status: 'queued', error: null,
      created_at: new Date(serverAt).toISOString(), completed_at: null, expires_at: r.value.expires_at,
    };
    const list = this.state.commands[deviceId] ?? [];
    this.set({ commands: { ...this.state.commands, [deviceId]: [row, ...list.filter((c) => c.id !== row.id)] }, now: this.serverNow() });
    this.patchUi(deviceId, { busy: false });
    return true;
  }

  /** Asked by this page, or seen in the history (the page may have been reloaded since). */
  isCancelling(deviceId: string, commandId: string): boolean {
    return this.state.cancelling.includes(commandId) || cancelRequested(this.state.commands[deviceId] ?? [], commandId);
  }

  /** Cancel: open commands are withdrawn at once, a delayed one the computer already holds is asked back of it. */
  async cancel(deviceId: string, commandId: string): Promise<void> {
    if (this.isCancelling(deviceId, commandId)) return;
    const gen = this.generation;
    this.set({ cancelling: [...this.state.cancelling, commandId] });
    const r = await this.backend.withdraw(commandId);
    if (gen !== this.generation) return;
    const others = this.state.cancelling.filter((id) => id !== commandId);
    if (!r.ok) {
      this.set({ cancelling: others });
      this.patchUi(deviceId, { notice: { kind: 'error', text: `Couldn’t cancel: ${errorText(r.error)}` } });
      return;
    }
    if (r.value.outcome === 'sent_to_device') return; // stays "cancelling" until the computer has answered
    this.set({ cancelling: others });
    if (r.value.outcome === 'cancelled') {
      const list = (this.state.commands[deviceId] ?? []).map((c) =>
        c.id === commandId ? { ...c, status: 'cancelled' as const, completed_at: new Date(this.serverNow()).toISOString() } : c);
      this.set({ commands: { ...this.state.commands, [deviceId]: list } });
    } else {
      this.patchUi(deviceId, { notice: { kind: 'ok', text: 'Too late to cancel: it had already run or ended.' } });
    }
    void this.refresh();
  }
}
