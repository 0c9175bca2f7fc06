import { describe, expect, it } from 'vitest';
import { monitorScheduleKey } from '../lib/storageKeys';
import { catchUpRun, nextExpectedRun, nextRunKey, type SourceSchedule } from './nextRun';

const GROUP = `files:${'b'.repeat(64)}`;
const MINUTE = 60_000;

function schedule(patch: Partial<SourceSchedule> = {}): SourceSchedule {
  return { scheduleEnabled: true, scheduleFreq: 'daily', scheduleHour: 2, scheduleMinute: 30, intervalMinutes: 60, ...patch };
}

describe('catchUpRun', () => {
  const stored = new Date(2026, 2, 10, 2, 30);
  it.each<[string, Partial<SourceSchedule>, number, Date]>([
    ['an interval 150 minutes behind', { scheduleFreq: 'interval' }, 150 * MINUTE, new Date(stored.getTime() + 180 * MINUTE)],
    ['an interval exactly one period behind', { scheduleFreq: 'interval' }, 60 * MINUTE, new Date(stored.getTime() + 120 * MINUTE)],
    ['an interval due right now', { scheduleFreq: 'interval' }, 0, new Date(stored.getTime() + 60 * MINUTE)],
    ['an interval of 0 minutes, run as 1', { scheduleFreq: 'interval', intervalMinutes: 0 }, 90 * 1_000, new Date(stored.getTime() + 2 * MINUTE)],
    ['a daily run three days behind', {}, 3 * 1_440 * MINUTE + 1, new Date(2026, 2, 14, 2, 30)],
    ['a weekly run ten days behind', { scheduleFreq: 'weekly' }, 10 * 1_440 * MINUTE, new Date(2026, 2, 24, 2, 30)],
    ['a monthly run 40 days behind', { scheduleFreq: 'monthly' }, 40 * 1_440 * MINUTE, new Date(2026, 4, 10, 2, 30)],
  ])('%s', (_name, patch, behindMs, expected) => {
    const now = new Date(stored.getTime() + behindMs);
    const next = catchUpRun(stored, schedule(patch), now);
    expect(next).toEqual(expected);
    expect(next.getTime()).toBeGreaterThan(now.getTime());
  });

  it('starts afresh from now when the remembered run lies ages back', () => {
    const now = new Date(2026, 2, 10, 1, 0);
    expect(catchUpRun(new Date(1970, 0, 1, 2, 30), schedule(), now)).toEqual(new Date(2026, 2, 10, 2, 30));
  });
});

describe('nextExpectedRun', () => {
  const now = new Date(2026, 2, 10, 12, 0);
  const settings = { scheduleEnabled: true, scheduleFreq: 'daily', scheduleHour: 2, scheduleMinute: 30 };

  it('gives nothing and stores nothing while the schedule is off', () => {
    expect(nextExpectedRun(localStorage, GROUP, settings, schedule({ scheduleEnabled: false }), now)).toBeNull();
    expect(localStorage.length).toBe(0);
  });

  it('keeps a remembered future run and catches up a passed one', () => {
    const first = nextExpectedRun(localStorage, GROUP, settings, schedule(), now);
    expect(first).toEqual(new Date(2026, 2, 11, 2, 30));
    // An hour later the forecast stays where it was.
    expect(nextExpectedRun(localStorage, GROUP, settings, schedule(), new Date(now.getTime() + 60 * MINUTE))).toEqual(first);
    const dayAfter = new Date(2026, 2, 12, 3, 0);
    expect(nextExpectedRun(localStorage, GROUP, settings, schedule(), dayAfter)).toEqual(new Date(2026, 2, 13, 2, 30));
  });

  it('keeps one entry per source however often its settings change', () => {
    for (const hour of [1, 2, 3, 4]) {
      nextExpectedRun(localStorage, GROUP, { ...settings, scheduleHour: hour }, schedule({ scheduleHour: hour }), now);
    }
    expect(localStorage.length).toBe(1);
    const entry = JSON.parse(localStorage.getItem(nextRunKey(GROUP)) ?? '{}');
    expect(entry.nextBackupAt).toBe(new Date(2026, 2, 11, 4, 30).toISOString());
  });

  it('forgets the remembered run when the settings change', () => {
    nextExpectedRun(localStorage, GROUP, settings, schedule({ scheduleFreq: 'interval' }), now);
    const changed = { ...settings, intervalMinutes: 30 };
    const next = nextExpectedRun(localStorage, GROUP, changed, schedule({ scheduleFreq: 'interval', intervalMinutes: 30 }), now);
    expect(next).toEqual(new Date(now.getTime() + 30 * MINUTE));
  });

  it('takes over the older per-settings entry and removes every older entry of the source', () => {
    const remembered = new Date(2026, 2, 10, 18, 0).toISOString();
    localStorage.setItem(monitorScheduleKey(GROUP, JSON.stringify(settings)), remembered);
    localStorage.setItem(monitorScheduleKey(GROUP, '{"old":true}'), remembered);
    const otherSource = monitorScheduleKey(`files:${'c'.repeat(64)}`, '{}');
    localStorage.setItem(otherSource, remembered);
    expect(nextExpectedRun(localStorage, GROUP, settings, schedule(), now)?.toISOString()).toBe(remembered);
    expect(Object.keys(localStorage).sort()).toEqual([nextRunKey(GROUP), otherSource].sort());
  });

  it.each([
    ['not JSON', 'tomorrow'],
    ['no time', JSON.stringify({ settings: JSON.stringify(settings), nextBackupAt: 'soon' })],
  ])('counts an entry that is %s as none', (_name, text) => {
    localStorage.setItem(nextRunKey(GROUP), text);
    expect(nextExpectedRun(localStorage, GROUP, settings, schedule(), now)).toEqual(new Date(2026, 2, 11, 2, 30));
  });

  it('still forecasts when storage refuses', () => {
    const refusing = {
      getItem: () => {
        throw new Error('denied');
      },
      setItem: () => {
        throw new Error('denied');
      },
    } as unknown as Storage;
    expect(nextExpectedRun(refusing, GROUP, settings, schedule(), now)).toEqual(new Date(2026, 2, 11, 2, 30));
  });
});
