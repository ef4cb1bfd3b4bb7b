import { describe, expect, it } from 'vitest';
import { loadConfig, parseConfig } from '../src/config';

const good = { supabaseUrl: 'https://abc.supabase.co', supabaseAnonKey: 'sb_publishable_x' };

describe('config', () => {
  it.each([
    ['complete', { ...good, magicLink: true }, { ok: true, config: { ...good, magicLink: true } }],
    ['magic link off unless said', good, { ok: true, config: { ...good, magicLink: false } }],
    ['loopback http', { ...good, supabaseUrl: 'http://127.0.0.1:54321' }, { ok: true, config: { ...good, supabaseUrl: 'http://127.0.0.1:54321', magicLink: false } }],
    ['no URL', { supabaseAnonKey: 'k' }, { ok: false, message: 'config.json has no valid "supabaseUrl".' }],
    ['not a web address', { ...good, supabaseUrl: 'javascript:alert(1)' }, { ok: false, message: 'config.json has no valid "supabaseUrl".' }],
    ['no key', { ...good, supabaseAnonKey: '' }, { ok: false, message: 'config.json has no "supabaseAnonKey".' }],
    ['magicLink as text', { ...good, magicLink: 'yes' }, { ok: false, message: 'config.json: "magicLink" must be true or false.' }],
    ['not an object', [1], { ok: false, message: 'config.json has no valid "supabaseUrl".' }],
    ['null', null, { ok: false, message: 'config.json is not a JSON object.' }],
  ])('%s', (_n, json, result) => expect(parseConfig(json)).toEqual(result));

  function fetchOf(answer: Response | Error) {
    const asked: string[] = [];
    const fetch = (async (input: RequestInfo | URL) => {
      asked.push(String(input));
      if (answer instanceof Error) throw answer;
      return answer;
    }) as typeof globalThis.fetch;
    return { fetch, asked };
  }

  it('the build’s own settings win, and nothing is fetched', async () => {
    const f = fetchOf(new Error('not to be asked'));
    const env = { VITE_SUPABASE_URL: good.supabaseUrl, VITE_SUPABASE_ANON_KEY: good.supabaseAnonKey, VITE_MAGIC_LINK: 'true' };
    expect(await loadConfig(env, f.fetch, 'https://dash.example/')).toEqual({ ok: true, config: { ...good, magicLink: true } });
    expect(f.asked).toEqual([]);
  });

  it('half the build’s settings is a mistake, not a reason to look elsewhere', async () => {
    const f = fetchOf(new Error('not to be asked'));
    expect(await loadConfig({ VITE_SUPABASE_URL: good.supabaseUrl }, f.fetch, 'https://dash.example/')).toMatchObject({ ok: false });
    expect(f.asked).toEqual([]);
  });

  it.each([
    ['found', new Response(JSON.stringify(good)), { ok: true, config: { ...good, magicLink: false } }],
    ['missing', new Response('nope', { status: 404 }), { ok: false, message: 'config.json could not be loaded (HTTP 404).' }],
    ['not JSON', new Response('<html>'), { ok: false, message: 'config.json could not be loaded or is not valid JSON.' }],
    ['no answer', new TypeError('Failed to fetch'), { ok: false, message: 'config.json could not be loaded or is not valid JSON.' }],
  ])('config.json beside index.html: %s', async (_n, answer, result) => {
    const f = fetchOf(answer);
    expect(await loadConfig({}, f.fetch, 'https://host.example/apps/orvanta/index.html')).toEqual(result);
    expect(f.asked).toEqual(['https://host.example/apps/orvanta/config.json']);
  });
});
