// What the page shows, derived from the backend's facts and a `now` (milliseconds since the epoch, on the
// server's clock as far as the page knows it). Pure functions only: no state, no I/O, no clock of its own.

import type { BackendError, ClaimRefusal, Command, Device } from './types';

/** The agent caps a delay at a day; a longer one would fire earlier than the countdown says. */
export const MAX_DELAY_SECS = 86400;
/** The agent caps keep-awake sessions at a day. */
export const MAX_KEEP_AWAKE_SECS = 86400;
/**
 * How long a command may wait for its computer. Buttons are only live while the computer is online, so a command
 * normally goes out within one 2-second poll; one that waits longer than this (the computer dropped off) is stale,
 * and a lock or sleep minutes after the click would surprise the owner.
 */
export const DELIVERY_WINDOW_SECS = 120;
export const DISPLAY_NAME_MAX_BYTES = 200;
export const CODE_LENGTH = 6;

const DELAYABLE = new Set(['lock', 'sleep', 'lock_sleep']);

// ---------------------------------------------------------------------------------------------------------------
// Durations and times

/** A spoken length: "10 s", "1 min", "1 min 30 s", "2 h", "1 h 15 min". */
export function durationText(secs: number): string {
  const s = Math.max(0, Math.round(secs));
  if (s < 60) return `${s} s`;
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const rest = s % 60;
  if (h > 0) return m > 0 ? `${h} h ${m} min` : `${h} h`;
  return rest > 0 ? `${m} min ${rest} s` : `${m} min`;
}

/** A countdown clock: "0:09", "4:05", "1:02:03". */
export function clockText(secs: number): string {
  const s = Math.max(0, Math.ceil(secs));
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const two = (n: number) => String(n).padStart(2, '0');
  return h > 0 ? `${h}:${two(m)}:${two(s % 60)}` : `${m}:${two(s % 60)}`;
}

/** How long ago: "just now", "40 s ago", "5 min ago", "3 h ago", "1 day ago", "12 days ago". */
export function agoText(iso: string, now: number): string {
  const secs = Math.floor((now - Date.parse(iso)) / 1000);
  // A time slightly ahead of ours is a clock difference, not the future.
  if (!Number.isFinite(secs) || secs < 10) return 'just now';
  if (secs < 60) return `${secs} s ago`;
  if (secs < 3600) return `${Math.floor(secs / 60)} min ago`;
  if (secs < 86400) return `${Math.floor(secs / 3600)} h ago`;
  const days = Math.floor(secs / 86400);
  return days === 1 ? '1 day ago' : `${days} days ago`;
}

/** A time of day in the reader's own locale and zone (locale fixed only by tests). */
export function timeOfDay(iso: string, locale?: string): string {
  return new Intl.DateTimeFormat(locale, { hour: '2-digit', minute: '2-digit' }).format(new Date(iso));
}

/** Date and time for a tooltip. */
export function dateTime(iso: string, locale?: string): string {
  return new Intl.DateTimeFormat(locale, { dateStyle: 'medium', timeStyle: 'short' }).format(new Date(iso));
}

// ---------------------------------------------------------------------------------------------------------------
// Devices

export function deviceName(d: Pick<Device, 'name' | 'display_name'>): string {
  return d.display_name ?? d.name;
}

export function platformLabel(platform: string): string {
  switch (platform) {
    case 'linux': return 'Linux';
    case 'macos': return 'macOS';
    case 'windows': return 'Windows';
    default: return platform;
  }
}

export interface KeepAwakeState {
  until: string;
  remainingSecs: number;
  lidClosed: boolean;
}

export interface DeviceState {
  name: string;
  /** The computer's own name when a display name stands in front of it. */
  ownName: string | null;
  platform: string;
  online: boolean;
  status: 'Online' | 'Offline';
  lastSeen: string;
  remote: 'On' | 'Off';
  keepAwake: KeepAwakeState | null;
  /** Why the actions are off, or null when they can be used. */
  disabledReason: string | null;
}

export const REASON_PAIRING = 'This computer has not finished pairing yet. Keep Orvanta running on it; it picks up the pairing within a few seconds.';
export const REASON_OFFLINE = 'This computer is offline, so it cannot take commands. They work again once it is online.';
export const REASON_REMOTE_OFF = 'Remote commands are off on this computer. Turn on “Accept remote commands” in Orvanta’s settings on it.';

export function disabledReason(d: Device): string | null {
  if (!d.token_issued) return REASON_PAIRING;
  if (!d.online) return REASON_OFFLINE;
  if (!d.remote_enabled) return REASON_REMOTE_OFF;
  return null;
}

export function lastSeenText(d: Device, now: number): string {
  return d.last_seen_at === null ? 'never seen' : `last seen ${agoText(d.last_seen_at, now)}`;
}

export function keepAwakeState(d: Device, now: number): KeepAwakeState | null {
  if (d.keep_awake_until === null) return null;
  const remainingSecs = (Date.parse(d.keep_awake_until) - now) / 1000;
  if (!(remainingSecs > 0)) return null;
  return { until: d.keep_awake_until, remainingSecs, lidClosed: d.keep_awake_lid_closed };
}

/** "1 h 20 min left", "less than a minute left". */
export function remainingText(secs: number): string {
  return secs < 60 ? 'less than a minute left' : `${durationText(Math.floor(secs / 60) * 60)} left`;
}

export function deviceState(d: Device, now: number): DeviceState {
  return {
    name: deviceName(d),
    ownName: d.display_name !== null && d.display_name !== d.name ? d.name : null,
    platform: platformLabel(d.platform),
    online: d.online,
    status: d.online ? 'Online' : 'Offline',
    lastSeen: lastSeenText(d, now),
    remote: d.remote_enabled ? 'On' : 'Off',
    keepAwake: keepAwakeState(d, now),
    disabledReason: disabledReason(d),
  };
}

/** Online first, then by name (case and accents aside), then by id so the order never flickers. */
export function sortDevices(devices: readonly Device[]): Device[] {
  return [...devices].sort((a, b) => {
    if (a.online !== b.online) return a.online ? -1 : 1;
    const byName = deviceName(a).localeCompare(deviceName(b), undefined, { sensitivity: 'base' });
    return byName !== 0 ? byName : a.id < b.id ? -1 : a.id > b.id ? 1 : 0;
  });
}

/** A display name as typed: null clears it (the computer's own name shows); too long is refused here. */
export function parseDisplayName(text: string): { ok: true; value: string | null } | { ok: false; error: string } {
  const v = text.trim();
  if (v === '') return { ok: true, value: null };
  if (new TextEncoder().encode(v).length > DISPLAY_NAME_MAX_BYTES) return { ok: false, error: 'That name is too long.' };
  return { ok: true, value: v };
}

// ---------------------------------------------------------------------------------------------------------------
// Pairing

/** The digits of what was typed or pasted ("482 913", "Pairing code: 482913"), at most six. */
export function codeDigits(text: string): string {
  return text.replace(/\D/g, '').slice(0, CODE_LENGTH);
}

const CLAIM_TEXTS: Record<ClaimRefusal, string> = {
  unknown_code: 'No computer is showing that code. Check the six digits in Orvanta’s tray menu or settings window on the computer.',
  code_expired: 'That code has expired. Orvanta on the computer shows a new one: enter that.',
  already_claimed: 'That code has already been used to pair a computer.',
  too_many_attempts: 'Too many attempts. Wait a few minutes, then try again.',
};

export function claimRefusalText(code: string): string {
  return (CLAIM_TEXTS as Record<string, string>)[code] ?? readableCode(code);
}

// ---------------------------------------------------------------------------------------------------------------
// Commands

/** A delay the agent honours: a positive whole number of seconds. */
export function delaySecs(c: Pick<Command, 'action' | 'payload'>): number | null {
  if (!DELAYABLE.has(c.action)) return null;
  const d = c.payload?.delay_secs;
  return typeof d === 'number' && Number.isInteger(d) && d > 0 ? Math.min(d, MAX_DELAY_SECS) : null;
}

export function isOpen(c: Command): boolean {
  return c.status === 'queued' || c.status === 'held';
}

export type ShownState = 'queued' | 'held' | 'succeeded' | 'failed' | 'cancelled' | 'expired';

export const STATE_LABELS: Record<ShownState, string> = {
  queued: 'Queued',
  held: 'Held',
  succeeded: 'Succeeded',
  failed: 'Failed',
  cancelled: 'Cancelled',
  expired: 'Expired',
};

/** The backend's state, except that an open command past its expiry, and the agent's "expired", read "expired". */
export function shownState(c: Command, now: number): ShownState {
  if (c.status === 'failed' && c.error === 'expired') return 'expired';
  if (isOpen(c) && now > Date.parse(c.expires_at)) return 'expired';
  return c.status;
}

export interface Countdown {
  commandId: string;
  action: string;
  label: string;
  remainingSecs: number;
  /** "0:42", or "any moment now" once the time has come and no outcome has arrived yet. */
  text: string;
}

/**
 * The time left on a delayed lock or sleep that is still open. The agent counts from when it receives the command,
 * which is within a poll (about 2 s) of its creation, so created_at + delay is close and never late.
 */
export function countdown(c: Command, now: number): Countdown | null {
  const delay = delaySecs(c);
  if (delay === null || shownState(c, now) === 'expired' || !isOpen(c)) return null;
  const remainingSecs = Math.max(0, (Date.parse(c.created_at) + delay * 1000 - now) / 1000);
  return {
    commandId: c.id,
    action: c.action,
    label: ACTION_NAMES[c.action] ?? c.action,
    remainingSecs,
    text: remainingSecs > 0 ? clockText(remainingSecs) : 'any moment now',
  };
}

/** Whether a cancel of `commandId` is on its way to the computer: an open "cancel_pending_lock" names it. */
export function cancelRequested(commands: readonly Command[], commandId: string): boolean {
  return commands.some((c) => c.action === 'cancel_pending_lock' && isOpen(c) && c.payload?.command_id === commandId);
}

/** The newest open delayed command: the agent keeps only one, and a newer one replaces the older. */
export function activeCountdown(commands: readonly Command[], now: number): Countdown | null {
  let best: Command | null = null;
  for (const c of commands) {
    if (countdown(c, now) === null) continue;
    if (best === null || Date.parse(c.created_at) > Date.parse(best.created_at)) best = c;
  }
  return best === null ? null : countdown(best, now);
}

const ACTION_NAMES: Record<string, string> = {
  lock: 'Lock',
  sleep: 'Sleep',
  lock_sleep: 'Lock + Sleep',
  keep_awake_start: 'Keep awake',
  keep_awake_stop: 'Stop keep awake',
  media_play_pause: 'Play/Pause',
  volume_up: 'Volume up',
  volume_down: 'Volume down',
  mute_toggle: 'Mute',
  send_notification: 'Notification',
  cancel_pending_lock: 'Cancel delayed action',
};

/** What a history row calls a command, with the payload members that matter. */
export function actionText(c: Pick<Command, 'action' | 'payload'>): string {
  const name = ACTION_NAMES[c.action] ?? c.action;
  const p = c.payload ?? {};
  const delay = delaySecs(c);
  if (delay !== null) return `${name} after ${durationText(delay)}`;
  if (c.action === 'keep_awake_start') {
    const secs = typeof p.duration_secs === 'number' ? ` for ${durationText(p.duration_secs)}` : '';
    return `${name}${secs}${p.lid_closed === true ? ', lid closed' : ''}`;
  }
  if (c.action === 'send_notification' && typeof p.title === 'string' && p.title !== '') return `${name} “${p.title}”`;
  return name;
}

const FAILURE_TEXTS: Record<string, string> = {
  remote_disabled: 'Remote commands were off on the computer.',
  no_pending_action: 'Nothing was waiting on the computer.',
  nonce_replay: 'The computer had already received this command.',
};

/** The agent's error text, readable where it is one of its codes; every other text is shown as it came. */
export function failureText(error: string | null): string {
  if (error === null || error === '') return 'No reason given.';
  if (FAILURE_TEXTS[error]) return FAILURE_TEXTS[error];
  const unsupported = /^unsupported action: (.*)$/.exec(error);
  if (unsupported) return `Orvanta on this computer does not know this action (${unsupported[1]}).`;
  const notCancellable = /^not_cancellable: /.exec(error);
  if (notCancellable) return 'It had already run or been cancelled.';
  return error;
}

export interface CommandRow {
  id: string;
  action: string;
  created: string;
  state: ShownState;
  label: string;
  /** The failure's text, or the time left on a delayed one. */
  detail: string | null;
  cancellable: boolean;
}

export function commandRow(c: Command, now: number): CommandRow {
  const state = shownState(c, now);
  const cd = countdown(c, now);
  let detail: string | null = null;
  if (state === 'failed') detail = failureText(c.error);
  else if (cd !== null) detail = cd.remainingSecs > 0 ? `fires in ${cd.text}` : 'fires any moment now';
  return {
    id: c.id,
    action: actionText(c),
    created: c.created_at,
    state,
    label: STATE_LABELS[state],
    detail,
    cancellable: isOpen(c) && state !== 'expired' && c.action !== 'cancel_pending_lock',
  };
}

/** Seconds for a custom amount, or null when it must send nothing. */
export function customSecs(value: string, unit: 'seconds' | 'minutes' | 'hours', maxSecs: number): number | null {
  if (value.trim() === '') return null;
  const n = Number(value);
  const per = unit === 'seconds' ? 1 : unit === 'minutes' ? 60 : 3600;
  if (!Number.isFinite(n) || n <= 0) return null;
  const secs = Math.round(n * per);
  return secs >= 1 && secs <= maxSecs ? secs : null;
}

/** How long the backend keeps a command open: the delivery window, plus the delay of a delayed one. */
export function expiresInSecs(action: string, payload: Record<string, unknown>): number {
  return DELIVERY_WINDOW_SECS + (delaySecs({ action, payload }) ?? 0);
}

// ---------------------------------------------------------------------------------------------------------------
// Error texts

const AUTH_TEXTS: Record<string, string> = {
  invalid_credentials: 'Wrong e-mail address or password.',
  email_not_confirmed: 'Confirm your e-mail address first: follow the link in the message we sent you.',
  user_already_exists: 'There is already an account with this e-mail address. Sign in instead.',
  email_exists: 'There is already an account with this e-mail address. Sign in instead.',
  email_address_invalid: 'That e-mail address is not valid.',
  over_request_rate_limit: 'Too many attempts. Wait a minute, then try again.',
  over_email_send_rate_limit: 'Too many e-mails were sent. Wait a few minutes, then try again.',
  signup_disabled: 'New accounts cannot be made here.',
  email_provider_disabled: 'Signing in with e-mail is turned off for this project.',
  otp_disabled: 'E-mailed sign-in links are turned off for this project.',
  session_expired: 'Your session has ended. Sign in again.',
  session_not_found: 'Your session has ended. Sign in again.',
  refresh_token_not_found: 'Your session has ended. Sign in again.',
  user_not_found: 'This account no longer exists.',
};

// Texts the owner functions raise (backend/migrations), written for people.
const RAISED_TEXTS: Record<string, string> = {
  not_authenticated: 'You are signed out. Sign in again.',
  unknown_device: 'This computer is no longer on your dashboard.',
  unknown_command: 'That command is no longer known.',
  invalid_display_name: 'That name cannot be used.',
  invalid_action: 'The server refused this command (invalid_action).',
  invalid_payload: 'The server refused this command (invalid_payload).',
  invalid_expiry: 'The server refused this command (invalid_expiry).',
};

export const NETWORK_TEXT = 'Can’t reach the server. Check your connection and try again.';
export const TIMEOUT_TEXT = 'The server did not answer in time. Try again.';

/** "display_name_too_long" → "The display name is too long."; any other snake_case code → its words as a sentence. */
export function readableCode(code: string): string {
  const tooLong = /^([a-z0-9_]+)_too_long$/.exec(code);
  if (tooLong) return `The ${tooLong[1].replace(/_/g, ' ')} is too long.`;
  if (/^[a-z0-9]+(_[a-z0-9]+)+$/.test(code)) {
    const words = code.replace(/_/g, ' ');
    return `${words[0].toUpperCase()}${words.slice(1)}.`;
  }
  return code;
}

/** A failure of the backend as a sentence for the owner. */
export function errorText(e: BackendError): string {
  if (e.code === 'timeout') return TIMEOUT_TEXT;
  if (e.code === 'network') return NETWORK_TEXT;
  if (e.source === 'auth') {
    if (AUTH_TEXTS[e.code]) return AUTH_TEXTS[e.code];
    return e.message !== '' ? e.message : readableCode(e.code);
  }
  // PostgREST: an expired or missing sign-in, else the text the database raised.
  if (e.code === 'PGRST301' || e.code === 'PGRST303' || e.status === 401) return AUTH_TEXTS.session_expired;
  const message = e.message.trim();
  if (RAISED_TEXTS[message]) return RAISED_TEXTS[message];
  if (message === '') return `The server answered with an error (${e.status}).`;
  return readableCode(message);
}
