// The security checks list, rebuilt from every snapshot.

import { formatAgo } from './format';
import { machineWords } from './machine';
import type { Snapshot } from './types';

export type CheckStatus = 'ok' | 'warn' | 'info';

export type CheckActionKind =
  | 'open_accessibility'
  | 'open_notifications'
  | 'open_login_items'
  | 'restart'
  | 'request_notifications'
  | 'request_accessibility'
  | 'install_helper'
  | 'reset_helper';

export const CHECK_ACTION_LABELS: Record<CheckActionKind, string> = {
  open_accessibility: 'Open Accessibility settings…',
  open_notifications: 'Open Notification settings…',
  open_login_items: 'Open Login Items settings…',
  restart: 'Restart agent to apply',
  request_notifications: 'Turn on notifications',
  request_accessibility: 'Request accessibility access',
  install_helper: 'Set up background helper',
  reset_helper: 'Reset and request again',
};

export interface Check {
  key: string;
  status: CheckStatus;
  label: string;
  detail: string;
  guidance?: string;
  actions: CheckActionKind[];
}

const CHECKING = 'Checking…';

export const STATUS_ICON: Record<CheckStatus, { glyph: string; name: string }> = {
  ok: { glyph: '✓', name: 'ok' },
  warn: { glyph: '!', name: 'warning' },
  info: { glyph: '·', name: 'info' },
};

const ACCESSIBILITY_NOT_GRANTED =
  'Optional — not used by Lock, Sleep, or Keep Awake (Lock goes through the macOS login framework directly, not synthetic key events). Use Request accessibility access to show the system prompt and add Orvanta to the list, then toggle it on and Restart agent to apply (the grant is cached per-process, so it only reflects here after a restart). Note: a dev build is signed differently from the one macOS records the grant against, so it may keep reading Not granted until you run a signed release.';

function check(key: string, status: CheckStatus, label: string, detail: string, guidance?: string, actions: CheckActionKind[] = []): Check {
  return guidance === undefined ? { key, status, label, detail, actions } : { key, status, label, detail, guidance, actions };
}

function notificationsCheck(state: string | null): Check {
  const label = 'Notifications';
  switch (state) {
    case 'authorized':
    case 'provisional':
    case 'ephemeral':
      return check('notifications', 'ok', label, 'Allowed',
        "Reminder banners (e.g. the CLI's `--notify`) are delivered by Orvanta. Change the style or turn them off in System Settings → Notifications.",
        ['open_notifications']);
    case 'not_determined':
      return check('notifications', 'info', label, 'Not enabled yet',
        "Orvanta hasn't been allowed to send notifications yet. Turn them on to receive reminder banners (e.g. the CLI's `--notify`) — macOS shows its standard Allow dialog.",
        ['request_notifications', 'open_notifications']);
    case 'denied':
      return check('notifications', 'warn', label, 'Turned off',
        "Notifications are turned off for Orvanta, so reminder banners (e.g. the CLI's `--notify`) won't appear. Re-enable them in System Settings → Notifications → Orvanta.",
        ['open_notifications']);
    default:
      return check('notifications', 'info', label, 'Managed in System Settings',
        "Reminder banners (e.g. the CLI's `--notify`) come from Orvanta in a packaged build. In development the app isn't a registered bundle, so the status can't be read and banners post via “Script Editor” instead.",
        ['open_notifications']);
  }
}

function helperCheck(state: string, detail: string | null | undefined): Check {
  const label = 'Background helper (lid-closed)';
  switch (state) {
    case 'checking':
      return check('lid_helper', 'info', label, CHECKING);
    case 'installed':
      return check('lid_helper', 'ok', label, 'Allowed',
        'The helper that keeps this Mac awake with the lid closed is installed and approved. Turn on “Keep awake with the lid closed” under Current session to use it; remove the helper from the Lid-closed mode card if you stop using it.',
        ['open_login_items']);
    case 'requires_approval':
      return check('lid_helper', 'warn', label, 'Waiting for approval',
        'macOS is waiting for you to allow Orvanta under System Settings → General → Login Items & Extensions → Allow in the Background (it asks for an administrator password). If the toggle is stuck or the password dialog was dismissed, use Reset and request again to start the approval fresh.',
        ['open_login_items', 'reset_helper']);
    case 'not_installed':
      return check('lid_helper', 'info', label, 'Not set up',
        'Optional — only needed to keep the Mac awake with the lid closed. Setting it up installs a small background helper; macOS asks you to allow it in Login Items & Extensions with an administrator password.',
        ['install_helper', 'open_login_items']);
    case 'not_found':
      return check('lid_helper', 'warn', label, 'Bundled helper missing',
        'The helper binary is missing from the app bundle — reinstall Orvanta from a fresh download.');
    default:
      return check('lid_helper', 'warn', label, 'Error',
        detail || 'The helper reported an unexpected state.',
        ['reset_helper', 'open_login_items']);
  }
}

// On Linux the agent asks the session's own services; the checks say which one answered or did not.
function linuxNotificationsCheck(state: string | null): Check {
  const label = 'Notifications';
  if (state === null) return check('notifications', 'info', label, 'Checking…');
  if (state === 'authorized') {
    return check('notifications', 'ok', label, 'Available',
      "Reminder banners (e.g. the CLI's `--notify`) are shown by your desktop's notification service. Change their style or turn them off in your desktop's notification settings.");
  }
  return check('notifications', 'info', label, 'No notification service',
    "No notification service answered on the session bus, so reminder banners (e.g. the CLI's `--notify`) are written to the agent's log instead. GNOME, KDE Plasma and most desktops bring one; on a bare window manager, run a notification daemon such as dunst or mako.");
}

function linuxLidCheck(state: string, detail: string | null | undefined): Check {
  const label = 'Lid-closed mode';
  if (state === 'checking') return check('lid_helper', 'info', label, CHECKING);
  if (state === 'not_needed') {
    return check('lid_helper', 'ok', label, 'Ready',
      'Nothing to install: while a lid-closed session runs, systemd-logind holds the lid switch for Orvanta. Turn on “Keep awake with the lid closed” under Current session to use it.');
  }
  return check('lid_helper', 'warn', label, 'Unavailable',
    detail || 'systemd-logind did not answer, so lid-closed mode cannot start.');
}

const MAC_GUIDANCE = {
  keep_awake: 'Keep-awake relies on /usr/bin/caffeinate. It was not found — verify your macOS install is intact.',
  lock_detail: 'Permission needed',
  lock_screen: 'Lock uses SACLockScreenImmediate in the macOS login framework. The symbol did not resolve — update macOS or check System Integrity Protection.',
  sleep_machine: 'Sleep relies on /usr/bin/pmset. It was not found — verify your macOS install is intact.',
};

const LINUX_GUIDANCE = {
  keep_awake: 'Keep-awake asks systemd-logind to hold off sleep. It did not answer — check that systemd-logind is running on this computer.',
  lock_detail: 'Unavailable',
  lock_screen: 'Lock asks systemd-logind to lock your login session. No session was found for the agent — start Orvanta from inside your desktop session.',
  sleep_machine: 'Sleep asks systemd-logind to suspend. It answered that this session may not — check your power settings, or the polkit rules for suspend.',
};


function heartbeatCheck(s: Snapshot): Check {
  const label = 'Last successful heartbeat';
  if (!s.paired) return check('heartbeat', 'info', label, 'Waiting for pairing');
  if (s.last_heartbeat_secs_ago === null) return check('heartbeat', 'info', label, 'Connecting…');
  const ago = formatAgo(s.last_heartbeat_secs_ago);
  if (s.conn === 'online') return check('heartbeat', 'ok', label, ago);
  if (s.conn === 'degraded') {
    return check('heartbeat', 'warn', label, `${ago} · reconnecting`,
      'The last few heartbeats failed. The agent is retrying automatically and will recover when the network or the dashboard is reachable again.');
  }
  return check('heartbeat', 'warn', label, ago,
    'The agent has not reached the dashboard recently. Check your network connection and that the dashboard is reachable.');
}

export function buildChecks(s: Snapshot): Check[] {
  const out: Check[] = [];
  const linux = s.platform === 'linux';
  const guidance = linux ? LINUX_GUIDANCE : MAC_GUIDANCE;
  const machine = machineWords(s.platform).this;
  // Until the agent's first probes answer, what they will say is not known: nothing is claimed missing.
  const checking = s.checking === true;
  out.push(s.remote_enabled
    ? check('remote_enabled', 'ok', 'Remote commands enabled', 'Enabled')
    : check('remote_enabled', 'warn', 'Remote commands enabled', 'Disabled',
      `Turn Accept remote commands back on above to let the dashboard, CLI, and shortcuts reach ${machine}.`));
  out.push(s.paired
    ? check('paired', 'ok', 'Paired to account', 'Paired')
    : check('paired', 'warn', 'Paired to account', 'Not paired',
      'Open the dashboard and enter the pairing code from the Pairing section above.'));
  out.push(s.autostart_enabled
    ? check('autostart', 'ok', 'Start on login', 'On')
    : check('autostart', 'info', 'Start on login', 'Off',
      `Optional. Turn on so the agent launches automatically and the dashboard always finds ${machine} online.`));
  out.push(checking ? check('keep_awake', 'info', 'Can keep machine awake', CHECKING) : s.can_keep_awake
    ? check('keep_awake', 'ok', 'Can keep machine awake', 'Available')
    : check('keep_awake', 'warn', 'Can keep machine awake', 'Unavailable', guidance.keep_awake));
  out.push(checking ? check('lock_screen', 'info', 'Can lock screen', CHECKING) : s.can_lock_screen
    ? check('lock_screen', 'ok', 'Can lock screen', 'Available')
    : check('lock_screen', 'warn', 'Can lock screen', guidance.lock_detail, guidance.lock_screen));
  out.push(checking ? check('sleep_machine', 'info', 'Can sleep machine', CHECKING) : s.can_sleep_machine
    ? check('sleep_machine', 'ok', 'Can sleep machine', 'Available')
    : check('sleep_machine', 'warn', 'Can sleep machine', 'Unavailable', guidance.sleep_machine));
  if (typeof s.can_change_volume === 'boolean') {
    out.push(checking ? check('volume', 'info', 'Can change volume', CHECKING) : s.can_change_volume
      ? check('volume', 'ok', 'Can change volume', 'Available')
      : check('volume', 'warn', 'Can change volume', 'Unavailable',
        'Volume asks the sound server (PulseAudio or PipeWire) for the default output. None answered — check that your desktop\'s sound server is running and has an output device.'));
  }
  if (s.accessibility_trusted !== null && s.accessibility_trusted !== undefined) {
    out.push(s.accessibility_trusted
      ? check('accessibility', 'ok', 'Accessibility permission', 'Granted',
        'Granted, but not used by Lock, Sleep, or Keep Awake. Safe to revoke from System Settings → Privacy & Security → Accessibility.',
        ['open_accessibility'])
      : check('accessibility', 'info', 'Accessibility permission', 'Not granted', ACCESSIBILITY_NOT_GRANTED,
        ['request_accessibility', 'open_accessibility', 'restart']));
  }
  if (s.platform === 'macos') {
    out.push(notificationsCheck(s.notifications_authorized));
    out.push(helperCheck(s.lid_close_helper?.state ?? '', s.lid_close_helper?.detail));
  } else if (linux) {
    out.push(linuxNotificationsCheck(s.notifications_authorized));
    out.push(linuxLidCheck(s.lid_close_helper?.state ?? '', s.lid_close_helper?.detail));
  }
  out.push(heartbeatCheck(s));
  return out;
}
