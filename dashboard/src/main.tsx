import { render } from 'preact';
import { useEffect, useReducer } from 'preact/hooks';
import { Dashboard } from './app';
import { createBackend } from './backend';
import { loadConfig } from './config';
import { ConfigError, Page } from './views/page';
import './style.css';

function App({ app }: { app: Dashboard }) {
  const [, rerender] = useReducer((n: number) => n + 1, 0);
  useEffect(() => {
    const unsubscribe = app.subscribe(() => rerender(0));
    app.start();
    return () => {
      unsubscribe();
      app.dispose();
    };
  }, [app]);
  return <Page app={app} />;
}

const root = document.getElementById('root')!;
const visibility = {
  visible: () => document.visibilityState === 'visible',
  onChange: (fn: () => void) => {
    document.addEventListener('visibilitychange', fn);
    return () => document.removeEventListener('visibilitychange', fn);
  },
};

const result = await loadConfig(import.meta.env, (input, init) => window.fetch(input, init), document.baseURI);
if (!result.ok) {
  render(<ConfigError message={result.message} />, root);
} else {
  const { config } = result;
  const backend = createBackend({ url: config.supabaseUrl, anonKey: config.supabaseAnonKey });
  // A sign-in link leads back to this page, without any query or fragment it was opened with.
  const redirectTo = `${location.origin}${location.pathname}`;
  const app = new Dashboard(backend, { visibility, redirectTo, magicLink: config.magicLink });
  render(<App app={app} />, root);
  window.addEventListener('pagehide', (e) => {
    if (!e.persisted) app.dispose();
  });
}
