// Page-local state and every action the page performs. The views only read
// `state` and call these methods, so the behaviour can be tested without a DOM.

import { errorText, type Bridge } from './bridge';
import type { CheckActionKind } from './checks';
import type { CliStatus, ExportResult, Snapshot, UpdateCheck } from './types';

export const POLL_MS = 1000;
/**
 * Every successful snapshot clears the error banner, and an action's failure is
 * followed at once by a refresh; without a hold the banner would vanish before
 * it could be read.
 */
export const ACTION_BANNER_HOLD_MS = 5000;

export type ActionState =
  | { kind: 'idle' | 'installing' | 'uninstalling' | 'done' }
  | { kind: 'error'; message: string };

export type UpdateState = { kind: 'idle' | 'checking' } | { kind: 'result'; result: UpdateCheck };

export type ExportState =
  | { kind: 'idle' | 'exporting' }
  | { kind: 'done'; result: ExportResult }
  | { kind: 'error'; message: string };

export type SupportStatus = { kind: 'idle' | 'sending' | 'sent' } | { kind: 'error'; message: string };

export type SupportCategory = 'bug' | 'billing' | 'feature' | 'account' | 'other';

export interface SupportForm {
  category: SupportCategory;
  subject: string;
  message: string;
  attach: boolean;
  status: SupportStatus;
}

export type WizardStep = 'welcome' | 'pair' | 'finish';

export interface PageState {
  bridge: boolean;
  snapshot: Snapshot | null;
  banner: string | null;
  cli: CliStatus | null;
  cliAction: ActionState;
  helperAction: ActionState;
  update: UpdateState;
  exportState: ExportState;
  keepAwakeError: string | null;
  lidSwitch: boolean;
  unpairConfirm: boolean;
  unpairing: boolean;
  support: SupportForm;
  wizardStep: WizardStep | null;
  finishing: boolean;
  /** Check actions in flight, so their buttons cannot be pressed twice. */
  checkBusy: CheckActionKind[];
}

export type SettingKey = 'remote_enabled' | 'autostart_enabled' | 'keep_awake_show_seconds' | 'analytics_enabled';

const SETTING_COMMANDS: Record<SettingKey, string> = {
  remote_enabled: 'settings_set_remote_enabled',
  autostart_enabled: 'settings_set_autostart',
  keep_awake_show_seconds: 'settings_set_keep_awake_show_seconds',
  analytics_enabled: 'settings_set_analytics_enabled',
};

const PANES: Partial<Record<CheckActionKind, string>> = {
  open_accessibility: 'accessibility',
  open_notifications: 'notifications',
  open_login_items: 'login_items',
};

export function initialState(bridge: boolean): PageState {
  return {
    bridge,
    snapshot: null,
    banner: null,
    cli: null,
    cliAction: { kind: 'idle' },
    helperAction: { kind: 'idle' },
    update: { kind: 'idle' },
    exportState: { kind: 'idle' },
    keepAwakeError: null,
    lidSwitch: false,
    unpairConfirm: false,
    unpairing: false,
    support: { category: 'bug', subject: '', message: '', attach: true, status: { kind: 'idle' } },
    wizardStep: null,
    finishing: false,
    checkBusy: [],
  };
}

/** The wizard starts on "finish" when already paired and only ever moves forward on its own. */
export function nextWizardStep(current: WizardStep | null, paired: boolean): WizardStep {
  if (current === null) return paired ? 'finish' : 'welcome';
  if (current === 'pair' && paired) return 'finish';
  return current;
}

/** Lid-closed mode can start: the macOS helper is installed, or (Linux) none is needed. */
export function lidReady(s: Snapshot | null): boolean {
  const state = s?.lid_close_helper?.state;
  return state === 'installed' || state === 'not_needed';
}

/** The lid-closed switch follows the first snapshot, then the user, and is forced off without a ready helper. */
export function nextLidSwitch(current: boolean, s: Snapshot, first: boolean): boolean {
  if (!lidReady(s)) return false;
  return first ? s.lid_closed_active === true : current;
}

export function stuckSleepDisabled(s: Snapshot): boolean {
  return s.disablesleep_active === true && !s.lid_closed_active && s.keep_awake_remaining_secs === null;
}

export function canSendTicket(f: SupportForm): boolean {
  return f.subject.trim() !== '' && f.message.trim() !== '' && f.status.kind !== 'sending';
}

export function failedUpdateCheck(error: string): UpdateCheck {
  return { current: '', latest: null, update_available: false, download_url: '', notes: null, error };
}

export interface ModelDeps {
  now?: () => number;
  log?: (...args: unknown[]) => void;
}

export class PageModel {
  state: PageState;
  private listeners = new Set<() => void>();
  private timer: ReturnType<typeof setInterval> | null = null;
  private disposed = false;
  private bannerHeldUntil = 0;
  private readonly now: () => number;
  private readonly log: (...args: unknown[]) => void;

  constructor(private readonly bridge: Bridge, deps: ModelDeps = {}) {
    this.state = initialState(bridge.available);
    this.now = deps.now ?? (() => Date.now());
    this.log = deps.log ?? ((...args) => console.error(...args));
  }

  subscribe(fn: () => void): () => void {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }

  private set(patch: Partial<PageState>): void {
    if (this.disposed) return;
    this.state = { ...this.state, ...patch };
    for (const fn of this.listeners) fn();
  }

  private setSupport(patch: Partial<SupportForm>): void {
    this.set({ support: { ...this.state.support, ...patch } });
  }

  private showBanner(text: string): void {
    this.bannerHeldUntil = this.now() + ACTION_BANNER_HOLD_MS;
    this.set({ banner: text });
  }

  /** Start-up: nothing without a bridge; else the poll, the CLI status and one update check. */
  start(): void {
    if (!this.bridge.available || this.timer !== null || this.disposed) return;
    void this.refresh();
    this.timer = setInterval(() => void this.refresh(), POLL_MS);
    void this.loadCliStatus();
    void this.checkForUpdates();
  }

  dispose(): void {
    this.disposed = true;
    if (this.timer !== null) clearInterval(this.timer);
    this.timer = null;
    this.listeners.clear();
  }

  async refresh(): Promise<void> {
    try {
      const snap = await this.bridge.invoke<Snapshot>('settings_snapshot');
      this.applySnapshot(snap);
    } catch (e) {
      // A recent action's message is more useful than a poll failure that will repeat anyway.
      if (this.now() >= this.bannerHeldUntil) this.set({ banner: errorText(e) });
    }
  }

  private applySnapshot(snap: Snapshot): void {
    const first = this.state.snapshot === null;
    const keepBanner = this.state.banner !== null && this.now() < this.bannerHeldUntil;
    this.set({
      snapshot: snap,
      banner: keepBanner ? this.state.banner : null,
      lidSwitch: nextLidSwitch(this.state.lidSwitch, snap, first),
      wizardStep: nextWizardStep(this.state.wizardStep, snap.paired != null),
    });
  }

  private async run(command: string, args?: Record<string, unknown>): Promise<void> {
    await this.bridge.invoke(command, args);
  }

  /** Fire-and-forget commands whose failures the page does not show. */
  private fire(command: string, args?: Record<string, unknown>): void {
    this.bridge.invoke(command, args).catch((e) => this.log(`${command} failed:`, errorText(e)));
  }

  async loadCliStatus(): Promise<void> {
    try {
      this.set({ cli: await this.bridge.invoke<CliStatus>('settings_cli_status') });
    } catch {
      // The card keeps its last status; nothing to show.
    }
  }

  async checkForUpdates(): Promise<void> {
    this.set({ update: { kind: 'checking' } });
    let result: UpdateCheck;
    try {
      result = await this.bridge.invoke<UpdateCheck>('settings_check_for_updates');
    } catch (e) {
      result = failedUpdateCheck(errorText(e));
    }
    this.set({ update: { kind: 'result', result } });
  }

  openDownloadPage(): void { this.fire('settings_open_download_page'); }
  openDashboard(): void { this.fire('settings_open_dashboard'); }
  openDataDir(): void { this.fire('settings_open_data_dir'); }
  openSystemPane(pane: 'login_items' | 'accessibility' | 'notifications'): void {
    this.fire('settings_open_system_pane', { pane });
  }

  /** Setting switches show the new value at once, then the agent's value after the refresh. */
  async setSetting(key: SettingKey, enabled: boolean): Promise<void> {
    const snap = this.state.snapshot;
    if (snap) this.set({ snapshot: { ...snap, [key]: enabled } });
    try {
      await this.run(SETTING_COMMANDS[key], { enabled });
    } catch (e) {
      if (key === 'autostart_enabled') this.showBanner(`Autostart toggle failed: ${errorText(e)}`);
      else this.log(`${SETTING_COMMANDS[key]} failed:`, errorText(e));
    }
    await this.refresh();
  }

  setLidSwitch(on: boolean): void {
    this.set({ lidSwitch: on && lidReady(this.state.snapshot) });
  }

  async startKeepAwake(secs: number): Promise<void> {
    this.set({ keepAwakeError: null });
    const command = this.state.lidSwitch ? 'settings_start_keep_awake_lid' : 'settings_start_keep_awake';
    try {
      await this.run(command, { secs });
    } catch (e) {
      this.set({ keepAwakeError: errorText(e) });
    }
    await this.refresh();
  }

  async stopKeepAwake(): Promise<void> {
    this.set({ keepAwakeError: null });
    try {
      await this.run('settings_stop_keep_awake');
    } catch (e) {
      this.log('settings_stop_keep_awake failed:', errorText(e));
      return;
    }
    await this.refresh();
  }

  async cancelPending(): Promise<void> {
    try {
      await this.run('settings_cancel_pending');
    } catch (e) {
      this.log('settings_cancel_pending failed:', errorText(e));
      return;
    }
    await this.refresh();
  }

  private helperBusy(): boolean {
    const k = this.state.helperAction.kind;
    return k === 'installing' || k === 'uninstalling';
  }

  async installHelper(): Promise<void> {
    if (this.helperBusy()) return;
    this.set({ helperAction: { kind: 'installing' } });
    try {
      await this.run('settings_install_helper');
      this.set({ helperAction: { kind: 'done' } });
    } catch (e) {
      this.set({ helperAction: { kind: 'error', message: errorText(e) } });
    }
    await this.refresh();
  }

  async removeHelper(): Promise<void> {
    if (this.helperBusy()) return;
    this.set({ helperAction: { kind: 'uninstalling' } });
    try {
      await this.run('settings_uninstall_helper');
      this.set({ helperAction: { kind: 'idle' } });
    } catch (e) {
      this.set({ helperAction: { kind: 'error', message: errorText(e) } });
    }
    await this.refresh();
  }

  async resetHelper(): Promise<void> {
    if (this.helperBusy()) return;
    this.set({ helperAction: { kind: 'installing' } });
    try {
      await this.run('settings_uninstall_helper');
      await this.run('settings_install_helper');
      this.set({ helperAction: { kind: 'done' } });
    } catch (e) {
      this.set({ helperAction: { kind: 'error', message: errorText(e) } });
    }
    await this.refresh();
  }

  async clearLidClosed(): Promise<void> {
    try {
      await this.run('settings_clear_lid_closed');
    } catch (e) {
      this.showBanner(`Couldn't clear lid-closed state: ${errorText(e)}`);
    }
    await this.refresh();
  }

  async runCheckAction(kind: CheckActionKind): Promise<void> {
    if (this.state.checkBusy.includes(kind)) return;
    this.set({ checkBusy: [...this.state.checkBusy, kind] });
    try {
      const pane = PANES[kind];
      if (pane) await this.run('settings_open_system_pane', { pane });
      else if (kind === 'restart') await this.run('settings_restart');
      else if (kind === 'request_notifications') await this.run('settings_request_notifications');
      else if (kind === 'request_accessibility') await this.run('settings_request_accessibility');
      else if (kind === 'install_helper') await this.run('settings_install_helper');
      else if (kind === 'reset_helper') {
        await this.run('settings_uninstall_helper');
        await this.run('settings_install_helper');
      }
    } catch (e) {
      this.log(`check action ${kind} failed:`, errorText(e));
    }
    this.set({ checkBusy: this.state.checkBusy.filter((k) => k !== kind) });
    if (kind === 'install_helper' || kind === 'reset_helper') await this.refresh();
  }

  private cliBusy(): boolean {
    const k = this.state.cliAction.kind;
    return k === 'installing' || k === 'uninstalling';
  }

  async installCli(): Promise<void> {
    if (this.cliBusy()) return;
    this.set({ cliAction: { kind: 'installing' } });
    try {
      await this.run('settings_install_cli_on_path');
      this.set({ cliAction: { kind: 'done' } });
    } catch (e) {
      this.set({ cliAction: { kind: 'error', message: errorText(e) } });
    }
    await this.loadCliStatus();
  }

  async removeCli(): Promise<void> {
    if (this.cliBusy()) return;
    this.set({ cliAction: { kind: 'uninstalling' } });
    try {
      await this.run('settings_uninstall_cli_from_path');
      this.set({ cliAction: { kind: 'idle' } });
    } catch (e) {
      this.set({ cliAction: { kind: 'error', message: errorText(e) } });
    }
    await this.loadCliStatus();
  }

  async exportDiagnostics(): Promise<void> {
    if (this.state.exportState.kind === 'exporting') return;
    this.set({ exportState: { kind: 'exporting' } });
    try {
      const result = await this.bridge.invoke<ExportResult>('settings_export_diagnostics');
      this.set({ exportState: { kind: 'done', result } });
    } catch (e) {
      this.set({ exportState: { kind: 'error', message: errorText(e) } });
    }
  }

  askUnpair(): void { this.set({ unpairConfirm: true }); }
  cancelUnpair(): void { this.set({ unpairConfirm: false }); }

  async confirmUnpair(): Promise<void> {
    if (this.state.unpairing) return;
    this.set({ unpairing: true });
    try {
      // On success the agent relaunches and this document goes with it.
      await this.run('settings_unpair');
    } catch (e) {
      this.set({ unpairing: false, unpairConfirm: false });
      this.showBanner(`Unpair failed: ${errorText(e)}`);
    }
  }

  async dismissRemovedNotice(): Promise<void> {
    try {
      await this.run('dismiss_removed_notice');
    } catch (e) {
      this.showBanner(`Could not dismiss notice: ${errorText(e)}`);
    }
    await this.refresh();
  }

  wizardGetStarted(): void {
    if (this.state.wizardStep === 'welcome') this.set({ wizardStep: 'pair' });
  }

  async completeOnboarding(): Promise<void> {
    if (this.state.finishing) return;
    this.set({ finishing: true });
    try {
      await this.run('settings_complete_onboarding');
    } catch (e) {
      this.set({ finishing: false });
      this.log('complete_onboarding failed', errorText(e));
      return;
    }
    await this.refresh();
    this.set({ finishing: false });
  }

  setSupportField(patch: Partial<Pick<SupportForm, 'category' | 'subject' | 'message' | 'attach'>>): void {
    this.setSupport(patch);
  }

  async sendTicket(): Promise<void> {
    const f = this.state.support;
    if (!canSendTicket(f)) return;
    this.setSupport({ status: { kind: 'sending' } });
    try {
      await this.run('submit_support_ticket', {
        category: f.category,
        subject: f.subject.trim(),
        message: f.message.trim(),
        includeDiagnostics: f.attach,
      });
      this.setSupport({ status: { kind: 'sent' }, subject: '', message: '' });
    } catch (e) {
      this.setSupport({ status: { kind: 'error', message: errorText(e) } });
    }
  }
}
