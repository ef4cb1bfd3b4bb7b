// Keeps the page's data fresh. Today: a poll every few seconds while the page is visible. A push channel can take
// its place later without the rest of the page noticing: whatever calls `refresh` is this one function.

export const POLL_MS = 2500;

export interface Visibility {
  visible(): boolean;
  /** Calls back on every change of visibility; answers a function that stops that. */
  onChange(fn: () => void): () => void;
}

export interface Timers {
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

/**
 * Runs `refresh` now and then `intervalMs` after each run has finished (never two at once), only while visible;
 * on becoming visible again it runs at once. Answers the function that stops it.
 */
export function keepFresh(refresh: () => Promise<void>, visibility: Visibility, timers: Timers, intervalMs = POLL_MS): () => void {
  let timer: unknown = null;
  let running = false;
  let stopped = false;

  const schedule = () => {
    if (stopped || running || timer !== null || !visibility.visible()) return;
    timer = timers.setTimeout(run, intervalMs);
  };

  async function run(): Promise<void> {
    timer = null;
    if (stopped || running || !visibility.visible()) return;
    running = true;
    try {
      await refresh();
    } finally {
      running = false;
      schedule();
    }
  }

  const unwatch = visibility.onChange(() => {
    if (visibility.visible()) {
      if (timer !== null) timers.clearTimeout(timer);
      timer = null;
      void run();
    } else if (timer !== null) {
      timers.clearTimeout(timer);
      timer = null;
    }
  });

  void run();
  return () => {
    stopped = true;
    unwatch();
    if (timer !== null) timers.clearTimeout(timer);
    timer = null;
  };
}
