import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

type Loader = typeof import('./captcha').loadCaptchaSdk;

let loadCaptchaSdk: Loader;
let scriptUrl: string;

// Each test gets a fresh loader (its pending load is module state) and an empty head.
beforeEach(async () => {
  vi.useFakeTimers();
  vi.resetModules();
  document.head.innerHTML = '';
  delete window.initAliyunCaptcha;
  ({ loadCaptchaSdk } = await import('./captcha'));
  ({ captchaScriptUrl: scriptUrl } = await import('../lib/config'));
});

afterEach(() => {
  vi.useRealTimers();
  delete window.initAliyunCaptcha;
});

function sdkScripts(): HTMLScriptElement[] {
  return Array.from(document.head.querySelectorAll('script')).filter((s) => s.getAttribute('src') === scriptUrl);
}

function defineInit() {
  window.initAliyunCaptcha = () => undefined;
}

// Records how a load ended without awaiting it, so timers can be advanced meanwhile.
function watch(load: Promise<void>) {
  const outcome: { done: boolean; error?: string } = { done: false };
  load.then(
    () => (outcome.done = true),
    (e: Error) => {
      outcome.done = true;
      outcome.error = e.message;
    },
  );
  return outcome;
}

describe('loadCaptchaSdk', () => {
  it('resolves at once when the init function exists, without adding a script', async () => {
    defineInit();
    await loadCaptchaSdk();
    expect(sdkScripts()).toHaveLength(0);
  });

  it('adds one asynchronous script for concurrent callers and resolves when it has loaded', async () => {
    const first = loadCaptchaSdk();
    const second = loadCaptchaSdk();
    expect(second).toBe(first);
    const [script] = sdkScripts();
    expect(sdkScripts()).toHaveLength(1);
    expect(script.async).toBe(true);
    defineInit();
    script.dispatchEvent(new Event('load'));
    await expect(first).resolves.toBeUndefined();
  });

  it('waits for an init function that the script defines later', async () => {
    const outcome = watch(loadCaptchaSdk());
    sdkScripts()[0].dispatchEvent(new Event('load'));
    await vi.advanceTimersByTimeAsync(200);
    expect(outcome.done).toBe(false);
    defineInit();
    await vi.advanceTimersByTimeAsync(50);
    expect(outcome).toEqual({ done: true });
  });

  it('gives up after 8000 ms and lets the next call start afresh', async () => {
    const outcome = watch(loadCaptchaSdk());
    sdkScripts()[0].dispatchEvent(new Event('load'));
    await vi.advanceTimersByTimeAsync(7999);
    expect(outcome.done).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(outcome.error).toBe('验证码SDK加载超时');

    // The element is still in the page: the new load waits on it instead of adding another.
    const again = watch(loadCaptchaSdk());
    expect(sdkScripts()).toHaveLength(1);
    defineInit();
    await vi.advanceTimersByTimeAsync(50);
    expect(again).toEqual({ done: true });
  });

  it('fails when the script cannot load, and the next call loads it anew', async () => {
    const first = loadCaptchaSdk();
    sdkScripts()[0].dispatchEvent(new Event('error'));
    await expect(first).rejects.toThrow('验证码SDK加载失败');
    expect(sdkScripts()).toHaveLength(0);

    const second = loadCaptchaSdk();
    expect(second).not.toBe(first);
    expect(sdkScripts()).toHaveLength(1);
    defineInit();
    sdkScripts()[0].dispatchEvent(new Event('load'));
    await expect(second).resolves.toBeUndefined();
  });

  it('uses a script element the page already has', async () => {
    const existing = document.createElement('script');
    existing.src = scriptUrl;
    document.head.appendChild(existing);
    const outcome = watch(loadCaptchaSdk());
    expect(sdkScripts()).toHaveLength(1);
    defineInit();
    await vi.advanceTimersByTimeAsync(50);
    expect(outcome).toEqual({ done: true });
  });
});
