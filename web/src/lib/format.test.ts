import { afterEach, describe, expect, it, vi } from 'vitest';
import {
  backupObjectPrefix,
  backupStamp,
  formatBytes,
  formatDateTime,
  formatLocalDateTime,
  formatRelativeTime,
  formatShortDateTime,
  manualBackupName,
  parseServerTime,
  scheduledBackupName,
} from './format';

describe('formatBytes', () => {
  it.each([
    [0, '0 B'],
    [1, '1.00 B'],
    [512, '512.0 B'],
    [1023, '1023.0 B'],
    [1024, '1.00 KB'],
    [1536, '1.50 KB'],
    [10240, '10.0 KB'],
    [1024 ** 2, '1.00 MB'],
    [5.5 * 1024 ** 3, '5.50 GB'],
    [1024 ** 4, '1.00 TB'],
    [1024 ** 5, '1024.0 TB'],
  ])('%d bytes -> %s', (bytes, text) => {
    expect(formatBytes(bytes)).toBe(text);
  });
});

describe('formatRelativeTime', () => {
  const now = Date.UTC(2024, 4, 1, 12, 0, 0);
  const second = 1000;
  const minute = 60 * second;
  const hour = 60 * minute;
  it.each([
    [59 * second, '刚刚'],
    [minute, '1 分钟前'],
    [59 * minute + 59 * second, '59 分钟前'],
    [61 * minute, '1 小时前'],
    [24 * hour - 1, '23 小时前'],
    [24 * hour, '1 天前'],
    [49 * hour, '2 天前'],
    [-hour, '刚刚'],
  ])('%d ms ago -> %s', (ago, text) => {
    expect(formatRelativeTime(now - ago, now)).toBe(text);
    expect(formatRelativeTime(new Date(now - ago), now)).toBe(text);
  });
});

describe('parseServerTime', () => {
  it.each([
    ['2024-05-01 08:00:00', '2024-05-01T08:00:00.000Z'],
    ['  2024-05-01 08:00:00  ', '2024-05-01T08:00:00.000Z'],
    ['2024-05-01 08:00:00.250', '2024-05-01T08:00:00.250Z'],
    ['2024-05-01T08:00:00', '2024-05-01T08:00:00.000Z'],
    ['2024-05-01T08:00:00.5', '2024-05-01T08:00:00.500Z'],
    ['2024-05-01T08:00:00Z', '2024-05-01T08:00:00.000Z'],
    ['2024-05-01T08:00:00+08:00', '2024-05-01T00:00:00.000Z'],
  ])('%j is %s', (text, iso) => {
    expect(parseServerTime(text)?.toISOString()).toBe(iso);
  });

  it.each([[''], ['   '], [null], [undefined], ['not a time'], ['2024-13-45 99:00:00']])('%j is none', (text) => {
    expect(parseServerTime(text)).toBeNull();
  });
});

describe('formatDateTime and formatShortDateTime', () => {
  it('show Beijing time, from a time or a server text', () => {
    expect(formatDateTime('2024-05-01 08:00:00')).toBe('2024/5/1 16:00:00');
    expect(formatDateTime(new Date('2024-05-01T16:05:09Z'))).toBe('2024/5/2 00:05:09');
    expect(formatShortDateTime('2024-05-01 08:00:00')).toBe('5/1 16:00');
  });

  it.each([[null], [undefined], ['garbage'], [new Date(NaN)]])('%j shows nothing', (value) => {
    expect(formatDateTime(value)).toBe('');
    expect(formatShortDateTime(value)).toBe('');
  });
});

describe('formatLocalDateTime', () => {
  afterEach(() => {
    vi.unstubAllEnvs();
  });

  // 03:30 UTC is midnight in St. John's (UTC-03:30) and 11:30 in Beijing.
  it.each([
    ['America/St_Johns', '2026/12/18 00:00:00'],
    ['UTC', '2026/12/18 03:30:00'],
    ['Asia/Kolkata', '2026/12/18 09:00:00'],
    ['Asia/Shanghai', '2026/12/18 11:30:00'],
  ])('shows the time in the computer zone %s', (name, text) => {
    vi.stubEnv('TZ', name);
    expect(formatLocalDateTime(new Date('2026-12-18T03:30:00Z'))).toBe(text);
    expect(formatDateTime(new Date('2026-12-18T03:30:00Z'))).toBe('2026/12/18 11:30:00');
  });

  it('shows a local time set on the clock as that time', () => {
    vi.stubEnv('TZ', 'America/St_Johns');
    expect(formatLocalDateTime(new Date(2026, 11, 18, 0, 0, 0))).toBe('2026/12/18 00:00:00');
  });

  it.each([[null], [undefined], ['garbage'], [new Date(NaN)]])('%j shows nothing', (value) => {
    expect(formatLocalDateTime(value)).toBe('');
  });
});

describe('backup names', () => {
  const time = new Date(2024, 0, 2, 3, 4, 5, 6);
  const STAMP = '20240102-030405-006-[0-9a-f]{8}';

  it('stamp the local time to the millisecond with a random tail', () => {
    expect(backupStamp(time)).toMatch(new RegExp(`^${STAMP}$`));
    expect(backupStamp(time)).not.toBe(backupStamp(time));
    expect(manualBackupName(time)).toMatch(new RegExp(`^备份_${STAMP}$`));
    expect(scheduledBackupName(time)).toMatch(new RegExp(`^自动备份_${STAMP}$`));
  });

  it.each([
    ['backups/devices/d1', 'backups/devices/d1/备份_x/'],
    ['backups/devices/d1/', 'backups/devices/d1/备份_x/'],
  ])('object prefix under %j is %j', (prefix, key) => {
    expect(backupObjectPrefix(prefix, '备份_x')).toBe(key);
  });
});
