// Rows and answers as the backend sends them (owner_devices, commands, support_tickets and the owner RPCs).

export interface Device {
  id: string;
  name: string;
  display_name: string | null;
  platform: string;
  claimed_at: string;
  online: boolean;
  last_seen_at: string | null;
  remote_enabled: boolean;
  keep_awake_until: string | null;
  keep_awake_lid_closed: boolean;
  app_version: string | null;
  token_issued: boolean;
}

export type CommandStatus = 'queued' | 'held' | 'succeeded' | 'failed' | 'cancelled';

export interface Command {
  id: string;
  device_id: string;
  action: string;
  payload: Record<string, unknown> | null;
  status: CommandStatus;
  error: string | null;
  created_at: string;
  completed_at: string | null;
  expires_at: string;
}

export interface Ticket {
  id: string;
  device_id: string;
  category: string;
  subject: string;
  message: string;
  app_version: string;
  platform: string;
  created_at: string;
}

export type ClaimRefusal = 'unknown_code' | 'code_expired' | 'already_claimed' | 'too_many_attempts';

export interface ClaimAnswer {
  device_id: string | null;
  error: ClaimRefusal | string | null;
}

export interface Queued {
  id: string;
  nonce: string;
  expires_at: string;
}

export interface Withdrawal {
  outcome: 'cancelled' | 'already_final' | 'sent_to_device';
  request_id: string | null;
}

/** The signed-in owner, as far as the page needs to know. */
export interface Owner {
  id: string;
  email: string;
}

/**
 * Every failure the backend module hands up: from Auth (`code` is GoTrue's error code) or from PostgREST (`code`
 * is the SQLSTATE or PGRST code, `message` the raised text). `status` 0 means the request never got an answer.
 */
export interface BackendError {
  source: 'auth' | 'data';
  code: string;
  message: string;
  status: number;
}

export type Result<T> = { ok: true; value: T } | { ok: false; error: BackendError };
