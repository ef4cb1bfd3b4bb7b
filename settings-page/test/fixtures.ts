import type { Snapshot } from '../src/types';

/** A paired, healthy Mac with the helper ready; override what a case needs. */
export function snapshot(over: Partial<Snapshot> = {}): Snapshot {
  return {
    conn: 'online',
    paired: { device_id: 'dev-1', device_name: 'Studio Mac', paired_at: '2025-01-02T03:04:05.000Z' },
    pairing_text: 'Paired',
    remote_enabled: true,
    autostart_enabled: true,
    keep_awake_remaining_secs: null,
    keep_awake_show_seconds: false,
    analytics_enabled: true,
    pending: null,
    version: '0.1.7',
    platform: 'macos',
    data_dir: '/Users/a/Library/Application Support/com.orvanta.desktop',
    dashboard_url: 'https://dashboard.orvanta.example',
    onboarding_complete: true,
    can_keep_awake: true,
    can_lock_screen: true,
    can_sleep_machine: true,
    last_heartbeat_secs_ago: 5,
    accessibility_trusted: null,
    notifications_authorized: 'authorized',
    lid_close_helper: { state: 'installed', label: 'com.orvanta.helper', detail: null },
    disablesleep_active: false,
    lid_closed_active: false,
    removed_notice: null,
    ...over,
  };
}
