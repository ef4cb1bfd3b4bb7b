// Where the backend is: fixed at build time (VITE_SUPABASE_URL, VITE_SUPABASE_ANON_KEY, VITE_MAGIC_LINK), or,
// for a build made without them, a config.json beside index.html, so one build can be pointed at any project.

export interface Config {
  supabaseUrl: string;
  supabaseAnonKey: string;
  /** Offer "E-mail me a link": only for projects that send e-mail. */
  magicLink: boolean;
}

export interface BuildEnv {
  VITE_SUPABASE_URL?: string;
  VITE_SUPABASE_ANON_KEY?: string;
  VITE_MAGIC_LINK?: string;
}

export type ConfigResult = { ok: true; config: Config } | { ok: false; message: string };

function httpUrl(text: string): boolean {
  try {
    const u = new URL(text);
    return u.protocol === 'https:' || u.protocol === 'http:';
  } catch {
    return false;
  }
}

export function parseConfig(json: unknown): ConfigResult {
  if (typeof json !== 'object' || json === null) return { ok: false, message: 'config.json is not a JSON object.' };
  const o = json as Record<string, unknown>;
  if (typeof o.supabaseUrl !== 'string' || !httpUrl(o.supabaseUrl)) {
    return { ok: false, message: 'config.json has no valid "supabaseUrl".' };
  }
  if (typeof o.supabaseAnonKey !== 'string' || o.supabaseAnonKey === '') {
    return { ok: false, message: 'config.json has no "supabaseAnonKey".' };
  }
  if (o.magicLink !== undefined && typeof o.magicLink !== 'boolean') {
    return { ok: false, message: 'config.json: "magicLink" must be true or false.' };
  }
  return { ok: true, config: { supabaseUrl: o.supabaseUrl, supabaseAnonKey: o.supabaseAnonKey, magicLink: o.magicLink === true } };
}

/** The build's own settings, or null when the build was made without them. */
export function configFromEnv(env: BuildEnv): ConfigResult | null {
  const url = env.VITE_SUPABASE_URL ?? '';
  const key = env.VITE_SUPABASE_ANON_KEY ?? '';
  if (url === '' && key === '') return null;
  return parseConfig({ supabaseUrl: url, supabaseAnonKey: key, magicLink: env.VITE_MAGIC_LINK === 'true' });
}

export async function loadConfig(env: BuildEnv, fetchFn: typeof fetch, base: string): Promise<ConfigResult> {
  const built = configFromEnv(env);
  if (built !== null) return built;
  const url = new URL('config.json', base);
  try {
    const res = await fetchFn(url, { cache: 'no-store' });
    if (!res.ok) return { ok: false, message: `config.json could not be loaded (HTTP ${res.status}).` };
    return parseConfig(await res.json());
  } catch {
    return { ok: false, message: 'config.json could not be loaded or is not valid JSON.' };
  }
}
