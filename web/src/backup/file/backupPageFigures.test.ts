import { describe, expect, it } from 'vitest';
import { DEFAULT_BACKUP_CONFIG, normalizeBackupConfig } from './backupConfig';
import { numberEntry, scheduleSummary, storageUsage, typedNumber, withFolder } from './backupPageFigures';

describe('storageUsage', () => {
  it('assumes 10 GiB until the profile arrives', () => {
    expect(storageUsage(null)).toEqual({ used: 0, limit: 10 * 1073741824, reserved: 0, percent: 0 });
  });

  it('counts reserved space as used, capped at 100 %', () => {
    expect(storageUsage({ storageLimit: 1000, storageUsed: 200, storageReserved: 50 })).toEqual({
      used: 250,
      limit: 1000,
      reserved: 50,
      percent: 25,
    });
    expect(storageUsage({ storageLimit: 100, storageUsed: 300 }).percent).toBe(100);
  });

  it('gives 0 % for a limit of 0', () => {
    expect(storageUsage({ storageLimit: 0, storageUsed: 10 }).percent).toBe(0);
  });
});

describe('scheduleSummary', () => {
  it('names the frequency and time, or the interval', () => {
    const daily = normalizeBackupConfig({ ...DEFAULT_BACKUP_CONFIG, scheduleHour: 3, scheduleMinute: 5 });
    expect(scheduleSummary(daily)).toBe('每日 03:05 自动备份');
    expect(scheduleSummary({ ...daily, scheduleFreq: 'weekly' })).toBe('每周 03:05 自动备份');
    expect(scheduleSummary({ ...daily, scheduleFreq: 'interval', intervalMinutes: 15 })).toBe('每 15 分钟自动备份');
  });
});

describe('numberEntry', () => {
  it('reads empty and junk as 0, which the settings turn into their default', () => {
    expect(numberEntry('')).toBe(0);
    expect(numberEntry('abc')).toBe(0);
    expect(numberEntry(' 25 ')).toBe(25);
    expect(normalizeBackupConfig({ retentionCount: numberEntry('0') }).retentionCount).toBe(10);
    expect(normalizeBackupConfig({ retentionCount: numberEntry('250') }).retentionCount).toBe(100);
    expect(normalizeBackupConfig({ intervalMinutes: numberEntry('') }).intervalMinutes).toBe(60);
  });
});

describe('typedNumber', () => {
  it.each([
    ['5', 5],
    [' 100 ', 100],
    ['1', 1],
    ['', null],
    ['  ', null],
    ['0', null],
    ['101', null],
    ['-3', null],
    ['1.5', null],
    ['abc', null],
  ])('saves %j while typing as %j (range 1 to 100)', (text, saved) => {
    expect(typedNumber(text, 1, 100)).toBe(saved);
  });

  it('lets "10" be erased and "5" typed without passing through the default', () => {
    const saves = ['1', '', '5'].map((text) => typedNumber(text, 1, 100)).filter((n) => n !== null);
    expect(saves).toEqual([1, 5]);
  });
});

describe('withFolder', () => {
  it('adds a new folder and refuses a listed one or none', () => {
    expect(withFolder(['/a'], '/b')).toEqual(['/a', '/b']);
    expect(withFolder(['/a'], '/a')).toBeNull();
    expect(withFolder(['/a'], null)).toBeNull();
    expect(withFolder(['/a'], '  ')).toBeNull();
  });
});
