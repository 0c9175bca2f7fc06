import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { enqueueRegistration, readRegistrationQueue } from '../duties/registrationQueue';
import { login } from '../test/fakeBackend';
import { FLUSH_INTERVAL_MS, startRegistrationFlush } from './registrationFlush';

const ITEM = { fileName: '备份_1', ossKey: 'backups/devices/dev-1/备份_1/', fileSize: 10, checksumSha256: 't-1', partsTotal: 1 };

// Only the minute's timer and the clock are faked: the checks below wait on real macrotasks.
async function until(condition: () => boolean) {
  for (let tries = 0; !condition(); tries += 1) {
    if (tries > 200) throw new Error('condition never held');
    await new Promise((resolve) => setTimeout(resolve, 0));
  }
}
const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

let down = true;
let held: Promise<void> | null = null;
const api = {
  calls: 0,
  async register() {
    api.calls += 1;
    if (held) await held;
    if (down) throw new Error('服务维护中');
    return { backupId: 'b-1' };
  },
  async complete() {},
};
let announced = 0;
let reloads = 0;
const onEvent = () => (announced += 1);
let stop: (() => void) | null = null;

function startDuty() {
  stop = startRegistrationFlush({ storage: () => localStorage, api, onRegistered: () => (reloads += 1) });
}
const queued = () => readRegistrationQueue(localStorage);
const failedOnce = () => queued()[0]?.attempts === 1;

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval', 'Date'] });
  down = true;
  held = null;
  api.calls = 0;
  announced = 0;
  reloads = 0;
  window.addEventListener('backup-records-changed', onEvent);
  login({ userId: 'u1', deviceId: 'dev-1' });
  enqueueRegistration(localStorage, ITEM);
});

afterEach(() => {
  stop?.();
  stop = null;
  window.removeEventListener('backup-records-changed', onEvent);
});

describe('startRegistrationFlush', () => {
  it('announces what the flush on entering registered and reloads the figures', async () => {
    down = false;
    startDuty();
    await until(() => announced === 1);
    expect(reloads).toBe(1);
    expect(queued()).toEqual([]);
  });

  it.each([
    ['the network returns', () => window.dispatchEvent(new Event('online'))],
    ['a minute has passed', () => vi.advanceTimersByTime(FLUSH_INTERVAL_MS)],
  ])('announces a waiting item registered once %s', async (_moment, trigger) => {
    startDuty();
    await until(failedOnce);
    await settle();
    // A flush that registered nothing announces nothing.
    expect([announced, reloads]).toEqual([0, 0]);

    down = false;
    trigger();
    await until(() => announced === 1);
    expect(reloads).toBe(1);
    expect(api.calls).toBe(2);
    expect(queued()).toEqual([]);
  });

  it('announces nothing when the main screen was left while the flush ran', async () => {
    down = false;
    let release = () => {};
    held = new Promise((resolve) => (release = resolve));
    startDuty();
    await until(() => api.calls === 1);
    stop?.();
    release();
    await until(() => queued().length === 0);
    await settle();
    expect([announced, reloads]).toEqual([0, 0]);
  });
});
