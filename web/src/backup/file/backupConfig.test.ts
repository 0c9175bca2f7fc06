import { describe, expect, it, vi } from 'vitest';
import { callsOf, importOutsideShell, nativeCommands } from '../../test/fakeShell';
import {
  DEFAULT_BACKUP_CONFIG,
  loadBackupConfig,
  nextScheduledRun,
  normalizeBackupConfig,
  saveBackupConfig,
  type BackupConfig,
} from './backupConfig';

const flush = () => new Promise((resolve) => setTimeout(resolve, 0));

describe('normalizeBackupConfig', () => {
  it.each([
    ['retentionCount', 0, 10],
    ['retentionCount', 150, 100],
    ['retentionCount', 7.9, 7],
    ['retentionCount', -3, 1],
    ['retentionCount', '12', 12],
    ['retentionCount', 'many', 10],
    ['retentionCount', null, 10],
    ['intervalMinutes', 0, 60],
    ['intervalMinutes', 2000, 1440],
    ['intervalMinutes', -5, 1],
    ['scheduleHour', 30, 23],
    ['scheduleHour', 'x', 0],
    ['scheduleMinute', -1, 0],
    ['scheduleMinute', 75, 59],
    ['scheduleMinute', 7.5, 7.5],
  ])('%s %j reads as %j', (key, stored, expected) => {
    expect(normalizeBackupConfig({ [key]: stored })[key]).toBe(expected);
  });

  it('keeps folders as written and unknown keys, and takes the rest as stored', () => {
    const record = normalizeBackupConfig({
      sourceFolders: ['D:\\Work\\', 'c:/data', 3],
      scheduleEnabled: true,
      scheduleFreq: 'weekly',
      extra: { kept: 1 },
    });
    expect(record).toEqual({
      ...DEFAULT_BACKUP_CONFIG,
      sourceFolders: ['D:\\Work\\', 'c:/data'],
      scheduleEnabled: true,
      scheduleFreq: 'weekly',
      extra: { kept: 1 },
    });
  });

  it.each([
    ['nothing stored', null],
    ['unreadable text', '{oops'],
    ['a JSON array', '[1,2]'],
    ['folders not a list', '{"sourceFolders":"C:\\\\Data"}'],
  ])('loads the defaults from %s', (_name, text) => {
    if (text !== null) localStorage.setItem('backup-config', text);
    expect(loadBackupConfig()).toEqual(DEFAULT_BACKUP_CONFIG);
  });
});

describe('saveBackupConfig', () => {
  it('stores, announces and sends the normalised record, without the retention count', async () => {
    nativeCommands.set('update_backup_schedule', () => null);
    const announced: unknown[] = [];
    const listener = (event: Event) => announced.push((event as CustomEvent).detail);
    window.addEventListener('backup-config-changed', listener);
    const saved = saveBackupConfig({
      sourceFolders: ['C:\\Data'],
      retentionCount: 0,
      scheduleEnabled: true,
      scheduleFreq: 'interval',
      scheduleHour: 99,
      scheduleMinute: 5,
      intervalMinutes: 2000,
    });
    window.removeEventListener('backup-config-changed', listener);
    await flush();

    const expected = {
      sourceFolders: ['C:\\Data'],
      retentionCount: 10,
      scheduleEnabled: true,
      scheduleFreq: 'interval',
      scheduleHour: 23,
      scheduleMinute: 5,
      intervalMinutes: 1440,
    };
    expect(saved).toEqual(expected);
    expect(JSON.parse(localStorage.getItem('backup-config') ?? '')).toEqual(expected);
    expect(loadBackupConfig()).toEqual(expected);
    expect(announced).toEqual([expected]);
    expect(callsOf('update_backup_schedule')).toEqual([
      {
        input: {
          sourceFolders: ['C:\\Data'],
          scheduleEnabled: true,
          scheduleFreq: 'interval',
          scheduleHour: 23,
          scheduleMinute: 5,
          intervalMinutes: 1440,
        },
      },
    ]);
  });

  it('only warns when the native side refuses the schedule', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    nativeCommands.set('update_backup_schedule', () => Promise.reject('invalid value'));
    expect(saveBackupConfig({ scheduleEnabled: true }).scheduleEnabled).toBe(true);
    await flush();
    expect(warn).toHaveBeenCalledOnce();
    expect(localStorage.getItem('backup-config')).not.toBeNull();
  });

  it('sends nothing outside the desktop shell', async () => {
    const outside = await importOutsideShell(() => import('./backupConfig'));
    outside.saveBackupConfig({ scheduleEnabled: true });
    await flush();
    expect(callsOf('update_backup_schedule')).toEqual([]);
    expect(localStorage.getItem('backup-config')).not.toBeNull();
  });
});

describe('nextScheduledRun', () => {
  const schedule = (changes: Partial<BackupConfig>): BackupConfig =>
    normalizeBackupConfig({ sourceFolders: ['C:\\Data'], scheduleEnabled: true, ...changes });
  const at = (month: number, day: number, hour: number, minute: number, year = 2024) =>
    new Date(year, month - 1, day, hour, minute);

  it.each([
    ['daily, at the time exactly', { scheduleHour: 9 }, at(5, 1, 9, 0), at(5, 2, 9, 0)],
    ['daily, a minute before', { scheduleHour: 9 }, at(5, 1, 8, 59), at(5, 1, 9, 0)],
    ['daily across the year', { scheduleHour: 1 }, at(12, 31, 23, 0), at(1, 1, 1, 0, 2025)],
    ['weekly, later today', { scheduleFreq: 'weekly', scheduleHour: 22 }, at(5, 1, 9, 0), at(5, 1, 22, 0)],
    ['weekly, passed today', { scheduleFreq: 'weekly', scheduleHour: 8 }, at(5, 1, 9, 0), at(5, 8, 8, 0)],
    ['monthly from 31 January', { scheduleFreq: 'monthly', scheduleHour: 10 }, at(1, 31, 11, 0), at(2, 29, 10, 0)],
    ['monthly from 31 March', { scheduleFreq: 'monthly', scheduleHour: 10 }, at(3, 31, 11, 0), at(4, 30, 10, 0)],
    ['monthly from 15 December', { scheduleFreq: 'monthly', scheduleHour: 10 }, at(12, 15, 11, 0), at(1, 15, 10, 0, 2025)],
    ['interval', { scheduleFreq: 'interval', intervalMinutes: 90 }, at(5, 1, 9, 0), at(5, 1, 10, 30)],
  ] as [string, Partial<BackupConfig>, Date, Date][])('%s', (_name, changes, now, expected) => {
    expect(nextScheduledRun(schedule(changes), now)).toEqual(expected);
  });

  it.each([
    ['disabled', { scheduleEnabled: false }],
    ['without folders', { sourceFolders: [] }],
  ])('has no run when %s', (_name, changes) => {
    expect(nextScheduledRun(schedule(changes), at(5, 1, 9, 0))).toBeNull();
  });
});
