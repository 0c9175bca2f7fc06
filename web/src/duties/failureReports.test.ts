import { beforeEach, describe, expect, it, vi } from 'vitest';
import { login, makeToken } from '../test/fakeBackend';

// Each test starts a fresh page life: the in-memory copy belongs to the module.
let reports: typeof import('./failureReports');
beforeEach(async () => {
  vi.resetModules();
  reports = await import('./failureReports');
});

const GROUP = 'files:' + 'ab'.repeat(32);
const KEY = 'backup-monitor-failures:13800000000:dev-1';

function stored(key = KEY): unknown {
  return JSON.parse(localStorage.getItem(key) ?? 'null');
}

function report(id: string, changes: Record<string, unknown> = {}) {
  return { id, code: 'backup_failed', sourceGroup: 'client', occurredAt: '2024-05-01T00:00:00.000Z', ...changes };
}

function countEvents(): { count: number } {
  const seen = { count: 0 };
  window.addEventListener('backup-runtime-failed', () => (seen.count += 1));
  return seen;
}

describe('failureReportKey', () => {
  it.each([
    ['no session', null, null, 'backup-monitor-failures::legacy'],
    ['a token without a device', '13800000000', { userId: 'u1' }, 'backup-monitor-failures:13800000000:legacy'],
    ['an unreadable token', '13800000000', 'not-a-token', 'backup-monitor-failures:13800000000:legacy'],
    ['phone and device encoded', '+86 138', { deviceId: 'a/b:c' }, 'backup-monitor-failures:%2B86%20138:a%2Fb%3Ac'],
  ])('%s', (_name, phone, claims, key) => {
    if (phone !== null) localStorage.setItem('phone', phone);
    if (claims !== null) localStorage.setItem('token', typeof claims === 'string' ? claims : makeToken(claims));
    expect(reports.failureReportKey()).toBe(key);
  });
});

describe('recordFailureReport', () => {
  it('stores the report under the phone and device, in order, and announces it', async () => {
    vi.useFakeTimers({ toFake: ['Date'] });
    vi.setSystemTime(Date.UTC(2024, 4, 1, 8, 0, 0, 5));
    login({ userId: 'u1', deviceId: 'dev-1' });
    const events = countEvents();

    const first = await reports.recordFailureReport();
    const second = await reports.recordFailureReport('registration_failed', { installationId: 'i', group: GROUP });

    expect(first).toEqual({
      id: expect.any(String),
      code: 'backup_failed',
      sourceGroup: 'client',
      occurredAt: '2024-05-01T08:00:00.005Z',
    });
    expect(first.id).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    expect(second).toMatchObject({ code: 'registration_failed', sourceGroup: GROUP });
    expect(stored()).toEqual([first, second]);
    expect(events.count).toBe(2);
  });

  it('keeps the key of the call when the session changes before a pending group is known', async () => {
    login({ userId: 'u1', deviceId: 'dev-1' });
    const events = countEvents();
    let resolveGroup!: (group: string) => void;
    const group = new Promise<string>((resolve) => (resolveGroup = resolve));

    const pending = [
      reports.recordFailureReport('backup_failed', group),
      reports.recordFailureReport('backup_failed', group),
    ];
    login({ userId: 'u2', deviceId: 'dev-2' }, '13900000000');
    resolveGroup(GROUP);
    const [a, b] = await Promise.all(pending);

    expect(a.id).not.toBe(b.id);
    expect(stored()).toEqual([a, b]);
    expect(localStorage.getItem('backup-monitor-failures:13900000000:dev-2')).toBeNull();
    expect(events.count).toBe(0);
  });

  it('falls back to "client" when the pending group fails', async () => {
    login({ userId: 'u1', deviceId: 'dev-1' });
    const failed = await reports.recordFailureReport('backup_failed', Promise.reject(new Error('no identity')));
    expect(failed.sourceGroup).toBe('client');
  });

  it('keeps a report it could not store for the rest of the page life', async () => {
    login({ userId: 'u1', deviceId: 'dev-1' });
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new DOMException('full', 'QuotaExceededError');
    });
    const kept = await reports.recordFailureReport();
    expect(warn).toHaveBeenCalledWith('设备故障报告暂未持久化，将在本次运行内重试');
    expect(reports.readFailureReports()).toEqual([kept]);
    expect(localStorage.getItem(KEY)).toBeNull();
  });

  it('drops the oldest reports beyond the cap', async () => {
    login({ userId: 'u1', deviceId: 'dev-1' });
    const old = Array.from({ length: reports.MAX_STORED_FAILURE_REPORTS }, (_, i) => report(`old-${i}`));
    localStorage.setItem(KEY, JSON.stringify(old));
    const newest = await reports.recordFailureReport();
    const list = stored() as { id: string }[];
    expect(list).toHaveLength(reports.MAX_STORED_FAILURE_REPORTS);
    expect(list[0].id).toBe('old-1');
    expect(list[list.length - 1]).toEqual(newest);
  });
});

describe('readFailureReports', () => {
  it.each([
    ['a group of another form', { sourceGroup: 'files:ABC' }],
    ['an unknown code', { code: 'disk_full' }],
    ['an id that is not text', { id: 7 }],
    ['an unreadable time', { occurredAt: 'yesterday' }],
    ['no time', { occurredAt: undefined }],
  ])('drops a stored report with %s', (_name, changes) => {
    localStorage.setItem(KEY, JSON.stringify([report('bad', changes), report('good')]));
    login({ userId: 'u1', deviceId: 'dev-1' });
    expect(reports.readFailureReports().map((r) => r.id)).toEqual(['good']);
  });

  it.each([['{oops'], ['{"id":"x"}'], ['null']])('reads %s as no reports', (text) => {
    localStorage.setItem(KEY, text);
    expect(reports.readFailureReports(KEY)).toEqual([]);
  });

  it('delivers a report of an odd group in its page life only', async () => {
    login({ userId: 'u1', deviceId: 'dev-1' });
    const odd = await reports.recordFailureReport('backup_failed', 'files:not-a-hash');
    expect(reports.readFailureReports()).toEqual([odd]);

    vi.resetModules();
    const reloaded = await import('./failureReports');
    expect(reloaded.readFailureReports()).toEqual([]);
  });

  it('lists an id once, at its first place, with its last value', async () => {
    login({ userId: 'u1', deviceId: 'dev-1' });
    const mine = await reports.recordFailureReport();
    // Another document of the page wrote the same key meanwhile.
    localStorage.setItem(KEY, JSON.stringify([report('other'), { ...mine, code: 'schedule_sync_failed' }]));
    expect(reports.readFailureReports()).toEqual([report('other'), mine]);
  });
});

describe('removeFailureReports', () => {
  it('drops the delivered reports and the key once nothing is left', () => {
    login({ userId: 'u1', deviceId: 'dev-1' });
    localStorage.setItem(KEY, JSON.stringify([report('a'), report('b'), report('c')]));
    reports.removeFailureReports(['a', 'c']);
    expect(stored()).toEqual([report('b')]);
    reports.removeFailureReports(new Set(['b']), KEY);
    expect(localStorage.getItem(KEY)).toBeNull();
    expect(reports.readFailureReports()).toEqual([]);
  });
});
