import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { UpdateInfo } from '../api/operations';
import { CHECK_INTERVAL_MS, UpdateChecker, usableOffer } from './updateCheck';

const OFFER: UpdateInfo = { version: '0.1.44', downloadUrl: 'https://dl.example.com/v.exe', notes: '修复', mandatory: false };

describe('usableOffer', () => {
  it.each<[string, UpdateInfo | undefined, boolean]>([
    ['a newer version with an https link', OFFER, true],
    ['the same version', { ...OFFER, version: '0.1.43' }, false],
    ['an older version', { ...OFFER, version: '0.1.9' }, false],
    ['a pre-release of the next patch', { ...OFFER, version: '0.1.44-beta' }, false],
    ['no download link', { ...OFFER, downloadUrl: '' }, false],
    ['a plain http link', { ...OFFER, downloadUrl: 'http://dl.example.com/v.exe' }, false],
    ['a script link', { ...OFFER, downloadUrl: 'javascript:alert(1)' }, false],
    ['no reply data', undefined, false],
  ])('%s is offered: %s', (_name, reply, offered) => {
    expect(usableOffer(reply, '0.1.43') !== null).toBe(offered);
  });

  it('fills absent notes and reads mandatory only when it is true', () => {
    const offer = usableOffer({ version: '0.2', downloadUrl: 'HTTPS://dl.example.com/a', mandatory: 'yes' } as never, '0.1.43');
    expect(offer).toEqual({ version: '0.2', downloadUrl: 'https://dl.example.com/a', notes: '', mandatory: false });
  });
});

describe('UpdateChecker', () => {
  let reply: () => Promise<UpdateInfo | undefined>;
  const fetchOffer = vi.fn(() => reply());

  function checker(version = '0.1.43') {
    const made = new UpdateChecker({ fetchOffer, resolveClientVersion: async () => version });
    made.start();
    return made;
  }

  beforeEach(() => {
    vi.useFakeTimers();
    fetchOffer.mockClear();
    reply = async () => OFFER;
  });
  afterEach(() => vi.useRealTimers());

  it('checks 3 s after starting against the resolved version, then every two hours', async () => {
    const made = checker('0.1.44');
    await vi.advanceTimersByTimeAsync(2_999);
    expect(fetchOffer).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    expect(fetchOffer).toHaveBeenCalledTimes(1);
    // 0.1.44 is what runs, so the offer of 0.1.44 is no update.
    expect(made.getState()).toMatchObject({ currentVersion: '0.1.44', status: 'up-to-date', updateAvailable: null });
    await vi.advanceTimersByTimeAsync(3_000);
    expect(made.getState().status).toBe('idle');
    await vi.advanceTimersByTimeAsync(CHECK_INTERVAL_MS);
    expect(fetchOffer).toHaveBeenCalledTimes(2);
    made.stop();
  });

  it('keeps a shown offer through a failed check and reports the failure', async () => {
    const made = checker();
    await vi.advanceTimersByTimeAsync(3_000);
    expect(made.getState()).toMatchObject({ status: 'available', updateAvailable: OFFER });
    reply = async () => Promise.reject(new Error('网络错误'));
    await made.checkNow();
    expect(made.getState()).toMatchObject({ status: 'error', error: '网络错误', checking: false, updateAvailable: OFFER });
    made.stop();
  });

  it('brings a dismissed offer back at the next scheduled check, which the dismissal does not move', async () => {
    const made = checker();
    await vi.advanceTimersByTimeAsync(3_000);
    expect(made.getState().updateAvailable).toEqual(OFFER);
    await vi.advanceTimersByTimeAsync(CHECK_INTERVAL_MS - 60_000);
    made.dismiss();
    expect(made.getState()).toMatchObject({ updateAvailable: null, status: 'idle' });
    await vi.advanceTimersByTimeAsync(59_999);
    expect(made.getState().updateAvailable).toBeNull();
    await vi.advanceTimersByTimeAsync(1);
    expect(made.getState().updateAvailable).toEqual(OFFER);
    expect(fetchOffer).toHaveBeenCalledTimes(2);
    made.stop();
  });

  it('does not let a failed check in the window bring the offer back', async () => {
    const made = checker();
    await vi.advanceTimersByTimeAsync(3_000);
    made.dismiss();
    reply = async () => Promise.reject(new Error('超时'));
    await made.checkNow();
    expect(made.getState().updateAvailable).toBeNull();
    made.stop();
  });

  it('cannot dismiss a mandatory offer', async () => {
    reply = async () => ({ ...OFFER, mandatory: true });
    const made = checker();
    await vi.advanceTimersByTimeAsync(3_000);
    made.dismiss();
    expect(made.getState()).toMatchObject({ status: 'available', updateAvailable: { mandatory: true } });
    made.stop();
  });

  it('checks nothing after stopping and drops the answer of a check still running', async () => {
    let answer: (value: UpdateInfo) => void = () => undefined;
    reply = () => new Promise((resolve) => (answer = resolve));
    const made = checker();
    await vi.advanceTimersByTimeAsync(3_000);
    made.stop();
    answer(OFFER);
    await vi.advanceTimersByTimeAsync(CHECK_INTERVAL_MS * 2);
    expect(fetchOffer).toHaveBeenCalledTimes(1);
    expect(made.getState()).toMatchObject({ updateAvailable: null, checking: false });
  });
});
