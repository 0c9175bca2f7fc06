import { act, createElement } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { useShownInterval } from './hooks';

declare global {
  // eslint-disable-next-line no-var
  var IS_REACT_ACT_ENVIRONMENT: boolean;
}

let root: Root;
let hidden = false;

function setHidden(value: boolean) {
  hidden = value;
  act(() => {
    document.dispatchEvent(new Event('visibilitychange'));
  });
}

function mount(refresh: () => void, enabled = true) {
  function Poller({ on }: { on: boolean }) {
    useShownInterval(refresh, 1000, on);
    return null;
  }
  act(() => root.render(createElement(Poller, { on: enabled })));
  return (on: boolean) => act(() => root.render(createElement(Poller, { on })));
}

beforeEach(() => {
  vi.useFakeTimers();
  globalThis.IS_REACT_ACT_ENVIRONMENT = true;
  hidden = false;
  vi.spyOn(document, 'hidden', 'get').mockImplementation(() => hidden);
  root = createRoot(document.createElement('div'));
});

afterEach(() => {
  act(() => root.unmount());
  vi.useRealTimers();
});

describe('useShownInterval', () => {
  it('refreshes on its interval while shown and never while hidden', () => {
    const refresh = vi.fn();
    mount(refresh);
    act(() => vi.advanceTimersByTime(3000));
    expect(refresh).toHaveBeenCalledTimes(3);
    setHidden(true);
    act(() => vi.advanceTimersByTime(60_000));
    expect(refresh).toHaveBeenCalledTimes(3);
    expect(vi.getTimerCount()).toBe(0);
  });

  it('coming back after a missed turn refreshes at once; a short hide does not', () => {
    const refresh = vi.fn();
    mount(refresh);
    setHidden(true);
    act(() => vi.advanceTimersByTime(400));
    setHidden(false);
    expect(refresh).toHaveBeenCalledTimes(0);
    setHidden(true);
    act(() => vi.advanceTimersByTime(5000));
    setHidden(false);
    expect(refresh).toHaveBeenCalledTimes(1);
    act(() => vi.advanceTimersByTime(1000));
    expect(refresh).toHaveBeenCalledTimes(2);
  });

  it('does nothing while not enabled, and starts its interval afresh when enabled', () => {
    const refresh = vi.fn();
    const rerender = mount(refresh, false);
    act(() => vi.advanceTimersByTime(5000));
    expect(refresh).not.toHaveBeenCalled();
    rerender(true);
    expect(refresh).not.toHaveBeenCalled();
    act(() => vi.advanceTimersByTime(1000));
    expect(refresh).toHaveBeenCalledTimes(1);
  });
});
