import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { keepFresh, POLL_MS } from '../src/refresh';

const timers = {
  setTimeout: (fn: () => void, ms: number) => setTimeout(fn, ms),
  clearTimeout: (h: unknown) => clearTimeout(h as ReturnType<typeof setTimeout>),
};

function page(visible = true) {
  let shown = visible;
  let listener: (() => void) | null = null;
  return {
    visibility: { visible: () => shown, onChange: (fn: () => void) => ((listener = fn), () => (listener = null)) },
    show(v: boolean) {
      shown = v;
      listener?.();
    },
    watched: () => listener !== null,
  };
}

beforeEach(() => { vi.useFakeTimers(); });
afterEach(() => { vi.useRealTimers(); });

describe('keepFresh', () => {
  it('refreshes at once, then an interval after each refresh has finished, never two at once', async () => {
    let calls = 0;
    let running = 0;
    let overlap = false;
    const slow = async () => {
      calls++;
      running++;
      overlap ||= running > 1;
      await new Promise((r) => setTimeout(r, 4000)); // slower than the interval
      running--;
    };
    const stop = keepFresh(slow, page().visibility, timers);
    expect(calls).toBe(1);
    await vi.advanceTimersByTimeAsync(4000 + POLL_MS - 1);
    expect(calls).toBe(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(calls).toBe(2);
    await vi.advanceTimersByTimeAsync(10 * (4000 + POLL_MS));
    expect(calls).toBe(12);
    expect(overlap).toBe(false);
    stop();
  });

  it('rests while the page is hidden and refreshes at once when it is shown again', async () => {
    const refresh = vi.fn(async () => {});
    const p = page(false);
    const stop = keepFresh(refresh, p.visibility, timers);
    await vi.advanceTimersByTimeAsync(5 * POLL_MS);
    expect(refresh).toHaveBeenCalledTimes(0);
    p.show(true);
    expect(refresh).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(POLL_MS);
    expect(refresh).toHaveBeenCalledTimes(2);
    p.show(false);
    await vi.advanceTimersByTimeAsync(5 * POLL_MS);
    expect(refresh).toHaveBeenCalledTimes(2);
    stop();
  });

  it('once stopped, refreshes no more and stops watching the page', async () => {
    const refresh = vi.fn(async () => {});
    const p = page();
    const stop = keepFresh(refresh, p.visibility, timers);
    stop();
    p.show(true);
    await vi.advanceTimersByTimeAsync(5 * POLL_MS);
    expect(refresh).toHaveBeenCalledTimes(1);
    expect(p.watched()).toBe(false);
  });
});
