// Display formats and labels shared by the views.

const two = (n: number) => String(n).padStart(2, '0');
const whole = (secs: number) => (Number.isFinite(secs) && secs > 0 ? Math.floor(secs) : 0);

/** Keep-awake countdown: "2:59:12" / "4:05" with seconds, "2h 59m" / "4m" / "<1m" without. */
export function formatCountdown(secs: number, showSeconds: boolean): string {
  const t = whole(secs);
  const h = Math.floor(t / 3600);
  const m = Math.floor((t % 3600) / 60);
  const s = t % 60;
  if (showSeconds) return h >= 1 ? `${h}:${two(m)}:${two(s)}` : `${m}:${two(s)}`;
  if (h >= 1) return `${h}h ${two(m)}m`;
  if (m >= 1) return `${m}m`;
  return '<1m';
}

/** Pending-action countdown: whole minutes, then two-digit seconds. */
export function formatPending(secs: number): string {
  const t = whole(secs);
  return `${Math.floor(t / 60)}:${two(t % 60)}`;
}

export function formatAgo(secs: number): string {
  const t = whole(secs);
  if (t < 60) return `${t}s ago`;
  if (t < 3600) return `${Math.floor(t / 60)}m ago`;
  if (t < 86400) return `${Math.floor(t / 3600)}h ago`;
  return `${Math.floor(t / 86400)}d ago`;
}

export function formatFileSize(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} KB`;
  return `${(bytes / (1024 * 1024)).toFixed(1)} MB`;
}

export function fileName(path: string): string {
  return path.split(/[/\\]/).pop() ?? path;
}

/** Local date and time, or the text itself when it is not a date. */
export function formatDate(text: string, locale?: string): string {
  const d = new Date(text);
  return Number.isNaN(d.getTime()) ? text : d.toLocaleString(locale);
}

export function actionLabel(action: string): string {
  switch (action) {
    case 'lock': return 'Lock';
    case 'sleep': return 'Sleep';
    case 'lock_sleep': return 'Lock + Sleep';
    default: return action;
  }
}

export function platformLabel(platform: string): string {
  switch (platform) {
    case 'macos': return 'macOS';
    case 'windows': return 'Windows';
    case 'linux': return 'Linux';
    default: return platform;
  }
}

export function connLabel(conn: string): string {
  switch (conn) {
    case 'online': return 'Online';
    case 'degraded': return 'Reconnecting';
    case 'offline': return 'Offline';
    case 'pairing': return 'Not paired';
    default: return conn;
  }
}

export function helperLabel(state: string, detail?: string | null): string {
  switch (state) {
    case 'installed': return 'Ready';
    case 'requires_approval': return 'Waiting for approval';
    case 'not_installed': return 'Not set up';
    case 'not_found': return 'Bundled helper missing';
    case 'error': return detail ? `Error: ${detail}` : 'Error';
    case 'checking': return 'Checking…';
    default: return state;
  }
}

export function cliStateLabel(state: string | null): string {
  switch (state) {
    case null: return 'Checking…';
    case 'installed': return 'Installed';
    case 'needs_update': return 'Installed — points at an old app location';
    case 'not_installed': return 'Not installed';
    case 'foreign': return 'A different orvanta is on your PATH';
    default: return state;
  }
}

/** The six-digit code inside "Pairing code: 123456", or null when there is none. */
export function extractPairingCode(text: string): string | null {
  const m = /Pairing code:\s+(\d{6})(?!\d)/.exec(text);
  return m ? m[1] : null;
}

export type DurationUnit = 'minutes' | 'hours';

export const UNIT_MAX: Record<DurationUnit, number> = { minutes: 1440, hours: 24 };
const UNIT_SECS: Record<DurationUnit, number> = { minutes: 60, hours: 3600 };

/** Seconds for a custom keep-awake amount, or null when it must start nothing. */
export function customDurationSecs(value: string, unit: DurationUnit): number | null {
  if (value.trim() === '') return null;
  const n = Number(value);
  if (!Number.isFinite(n) || n <= 0 || n > UNIT_MAX[unit]) return null;
  const secs = Math.round(n * UNIT_SECS[unit]);
  // A sliver of a minute would round to a zero-length session.
  return secs >= 1 ? secs : null;
}
