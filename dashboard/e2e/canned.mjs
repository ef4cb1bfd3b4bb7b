// Canned backend answers for the visual check, all relative to one fixed moment: an owner with an online computer
// that has a delayed Lock + Sleep running and a history with every state, an online one with remote commands off,
// and an offline one. Test data only.

export const NOW = Date.parse('2026-03-14T15:20:00.000Z');
export const EMAIL = 'owner@example.com';
export const USER_ID = '5d6f2a8e-1b3c-4d5e-8f90-a1b2c3d4e5f6';

const at = (secs) => new Date(NOW + secs * 1000).toISOString();

export const STUDIO = 'b1a1c1d1-0000-4000-8000-000000000001';
export const KITCHEN = 'b1a1c1d1-0000-4000-8000-000000000002';
export const LAPTOP = 'b1a1c1d1-0000-4000-8000-000000000003';

export const devices = [
  {
    id: LAPTOP, name: 'Work laptop', display_name: null, platform: 'macos', claimed_at: at(-40 * 86400), online: false,
    last_seen_at: at(-3 * 3600 - 120), remote_enabled: true, keep_awake_until: null, keep_awake_lid_closed: false,
    app_version: '0.1.6', token_issued: true,
  },
  {
    id: STUDIO, name: 'studio-desktop', display_name: 'Studio', platform: 'linux', claimed_at: at(-12 * 86400), online: true,
    last_seen_at: at(-6), remote_enabled: true, keep_awake_until: at(80 * 60), keep_awake_lid_closed: true,
    app_version: '0.1.7', token_issued: true,
  },
  {
    id: KITCHEN, name: 'Kitchen PC', display_name: null, platform: 'linux', claimed_at: at(-3 * 86400), online: true,
    last_seen_at: at(-9), remote_enabled: false, keep_awake_until: null, keep_awake_lid_closed: false,
    app_version: '0.1.7', token_issued: true,
  },
];

let n = 0;
function command(device, created, action, payload, status, error = null, expiresIn = 120) {
  n += 1;
  const final = status !== 'queued' && status !== 'held';
  return {
    id: `c0000000-0000-4000-8000-${String(n).padStart(12, '0')}`, device_id: device, action, payload, status, error,
    created_at: at(created), completed_at: final ? at(created + 2) : null, expires_at: at(created + expiresIn),
  };
}

export const commands = {
  [STUDIO]: [
    command(STUDIO, -1, 'volume_up', {}, 'queued'),
    command(STUDIO, -18, 'lock_sleep', { delay_secs: 60 }, 'held', null, 180),
    command(STUDIO, -130, 'send_notification', { title: 'Dinner is ready', body: 'Come downstairs' }, 'succeeded'),
    command(STUDIO, -300, 'media_play_pause', {}, 'failed', 'media_play_pause: no media player'),
    command(STUDIO, -40 * 60, 'keep_awake_start', { duration_secs: 7200, lid_closed: true }, 'succeeded'),
    command(STUDIO, -50 * 60, 'lock', { delay_secs: 300 }, 'cancelled', null, 420),
    command(STUDIO, -2 * 3600, 'sleep', {}, 'queued'),
    command(STUDIO, -3 * 3600, 'mute_toggle', {}, 'failed', 'expired'),
    command(STUDIO, -86400, 'volume_down', {}, 'failed', 'remote_disabled'),
  ],
  [LAPTOP]: [command(LAPTOP, -3 * 3600 - 300, 'lock', {}, 'succeeded')],
  [KITCHEN]: [],
};

export const tickets = {
  [STUDIO]: [
    {
      id: 'e0000000-0000-4000-8000-000000000001', device_id: STUDIO, category: 'bug', subject: 'Volume keys do nothing',
      message: 'Volume up from the dashboard does nothing while a video plays in the browser.\nIt worked last week.',
      app_version: '0.1.7', platform: 'linux', created_at: at(-2 * 86400),
    },
  ],
  [LAPTOP]: [],
  [KITCHEN]: [],
};

/** An unsigned token of the usual shape; supabase-js reads its expiry, nothing checks its signature here. */
function token() {
  const b64 = (o) => Buffer.from(JSON.stringify(o)).toString('base64url');
  const exp = Math.floor(NOW / 1000) + 3600;
  return `${b64({ alg: 'HS256', typ: 'JWT' })}.${b64({ sub: USER_ID, email: EMAIL, role: 'authenticated', aud: 'authenticated', exp })}.c2ln`;
}

export const user = {
  id: USER_ID, aud: 'authenticated', role: 'authenticated', email: EMAIL, email_confirmed_at: at(-90 * 86400),
  app_metadata: { provider: 'email', providers: ['email'] }, user_metadata: {}, identities: [],
  created_at: at(-90 * 86400), updated_at: at(-86400),
};

export function session() {
  return {
    access_token: token(), token_type: 'bearer', expires_in: 3600, expires_at: Math.floor(NOW / 1000) + 3600,
    refresh_token: 'canned-refresh-token', user,
  };
}
