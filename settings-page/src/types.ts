// Shapes of the JSON values the agent returns over the command bridge.

export type ConnState = 'online' | 'degraded' | 'offline' | 'pairing';

export interface PairingInfo {
  device_id: string;
  device_name: string;
  /** Absent (or null) when the record has no display-name override. */
  display_name?: string | null;
  paired_at: string;
}

export interface PendingInfo {
  action: string;
  remaining_secs: number;
}

export interface HelperStatus {
  state: string;
  label?: string;
  detail?: string | null;
}

export interface RemovedNotice {
  device_label: string;
  removed_at?: string;
}

export interface Snapshot {
  conn: ConnState | string;
  paired: PairingInfo | null;
  pairing_text: string;
  remote_enabled: boolean;
  autostart_enabled: boolean;
  keep_awake_remaining_secs: number | null;
  keep_awake_show_seconds: boolean;
  analytics_enabled: boolean;
  pending: PendingInfo | null;
  version: string;
  platform: string;
  data_dir: string;
  dashboard_url: string;
  onboarding_complete: boolean;
  can_keep_awake: boolean;
  can_lock_screen: boolean;
  can_sleep_machine: boolean;
  /** Linux only: a sound server with an output answered. */
  can_change_volume?: boolean;
  /** Whether the desktop shows tray icons (a StatusNotifierWatcher is there); null until known. */
  tray_host_present?: boolean | null;
  /** True until the agent's first probes answer: the capabilities above are not known yet. */
  checking?: boolean;
  last_heartbeat_secs_ago: number | null;
  accessibility_trusted: boolean | null;
  notifications_authorized: string | null;
  lid_close_helper: HelperStatus;
  disablesleep_active: boolean | null;
  lid_closed_active: boolean;
  removed_notice: RemovedNotice | null;
}

export interface CliStatus {
  state: string;
  shim_path?: string;
  resolved_on_path: string | null;
  bundled_cli_present?: boolean;
  /** The command on PATH is the system package's own link to the agent's CLI (Linux). */
  packaged?: boolean;
}

export interface UpdateCheck {
  current: string;
  latest: string | null;
  update_available: boolean;
  download_url: string;
  notes: string | null;
  error: string | null;
}

export interface ExportResult {
  path: string;
  bytes: number;
}
