import type { Command, Device, Ticket } from '../src/types';

/** The moment every case is measured from. */
export const NOW = Date.parse('2026-03-14T15:20:00.000Z');
export const at = (secs: number) => new Date(NOW + secs * 1000).toISOString();

/** An online, paired computer that takes commands; override what a case needs. */
export function device(over: Partial<Device> = {}): Device {
  return {
    id: 'dev-1',
    name: 'studio-desktop',
    display_name: null,
    platform: 'linux',
    claimed_at: at(-86400),
    online: true,
    last_seen_at: at(-5),
    remote_enabled: true,
    keep_awake_until: null,
    keep_awake_lid_closed: false,
    app_version: '0.1.7',
    token_issued: true,
    ...over,
  };
}

let seq = 0;
/** A command created `ago` seconds before NOW, open for two minutes unless told otherwise. */
export function command(over: Partial<Command> & { ago?: number } = {}): Command {
  const { ago = 10, ...rest } = over;
  seq += 1;
  return {
    id: `cmd-${seq}`,
    device_id: 'dev-1',
    action: 'lock',
    payload: {},
    status: 'queued',
    error: null,
    created_at: at(-ago),
    completed_at: null,
    expires_at: at(-ago + 120),
    ...rest,
  };
}

export function ticket(over: Partial<Ticket> = {}): Ticket {
  return {
    id: 'tk-1',
    device_id: 'dev-1',
    category: 'bug',
    subject: 'Volume keys do nothing',
    message: 'Nothing happens.',
    app_version: '0.1.7',
    platform: 'linux',
    created_at: at(-2 * 86400),
    ...over,
  };
}
