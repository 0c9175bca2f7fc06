import { describe, expect, it, vi } from 'vitest';
import { REDUCED_MOTION_CLASS, followReducedMotion } from './reducedMotion';

function systemSetting(matches: boolean) {
  const listeners = new Set<() => void>();
  const query = {
    matches,
    addEventListener: (_: string, listener: () => void) => listeners.add(listener),
    removeEventListener: (_: string, listener: () => void) => listeners.delete(listener),
  };
  vi.stubGlobal('matchMedia', () => query);
  return {
    change(value: boolean) {
      query.matches = value;
      for (const listener of listeners) listener();
    },
    listeners,
  };
}

describe('followReducedMotion', () => {
  it("keeps the page's class with the system's setting until stopped", () => {
    const setting = systemSetting(true);
    const root = document.createElement('html');
    const stop = followReducedMotion(root);
    expect(root.classList.contains(REDUCED_MOTION_CLASS)).toBe(true);
    setting.change(false);
    expect(root.classList.contains(REDUCED_MOTION_CLASS)).toBe(false);
    stop();
    expect(setting.listeners.size).toBe(0);
  });
});
