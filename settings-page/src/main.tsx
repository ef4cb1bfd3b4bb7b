import { render } from 'preact';
import { useEffect, useReducer } from 'preact/hooks';
import { createBridge } from './bridge';
import { PageModel } from './model';
import { Page } from './views';
import './style.css';

function App({ model }: { model: PageModel }) {
  const [, rerender] = useReducer((n: number) => n + 1, 0);
  useEffect(() => {
    const unsubscribe = model.subscribe(() => rerender(0));
    model.start();
    return () => {
      unsubscribe();
      model.dispose();
    };
  }, [model]);
  return <Page model={model} />;
}

/** The tab's sessionStorage, or null where the browser refuses storage (reading it may throw). */
function tabStorage(): Storage | null {
  try {
    return window.sessionStorage;
  } catch {
    return null;
  }
}

const bridge = createBridge({
  location: window.location,
  history: window.history,
  fetch: (input, init) => window.fetch(input, init),
  storage: tabStorage(),
});
const model = new PageModel(bridge);
const root = document.getElementById('root')!;
render(<App model={model} />, root);
// Results that arrive once the document is going away are dropped.
window.addEventListener('pagehide', (e) => {
  if (!e.persisted) model.dispose();
});
