import { describe, expect, it } from 'vitest';
import { backupStamp } from '../../lib/format';
import { cleanDatabaseName, manualDbBackupName, MAX_DB_BACKUP_NAME_BYTES, scheduledDbBackupName } from './dbBackupNames';

const time = new Date(2024, 0, 2, 3, 4, 5, 6);
const STAMP = '20240102-030405-006-[0-9a-f]{8}';
const bytes = (text: string) => new TextEncoder().encode(text).length;
const stampLength = backupStamp(time).length;

describe('database names in backup names', () => {
  it.each([
    ['a/b', 'a_b'],
    ['a\\b', 'a_b'],
    ['', 'database'],
    ['  \u0001\u007f ', 'database'],
    ['  sales\u0000db\u001f  ', 'salesdb'],
    ['n'.repeat(200), 'n'.repeat(128)],
    ['😀'.repeat(130), '😀'.repeat(128)],
  ])('%j is cleaned to %j', (dbName, cleaned) => {
    expect(cleanDatabaseName(dbName)).toBe(cleaned);
  });

  it.each([
    ['a/b', 'a_b'],
    ['', 'database'],
    ['n'.repeat(200), 'n'.repeat(128)],
  ])('a scheduled backup of %j has %j in the middle', (dbName, middle) => {
    const name = scheduledDbBackupName(dbName, time);
    expect(name.startsWith('自动DB备份_')).toBe(true);
    expect(name.slice('自动DB备份_'.length, -(stampLength + 1))).toBe(middle);
    expect(name).toMatch(new RegExp(`_${STAMP}$`));
  });

  it('a manual backup puts the cleaned database name before the manual name', () => {
    expect(manualDbBackupName('erp', time)).toMatch(new RegExp(`^erp_备份_${STAMP}$`));
    expect(manualDbBackupName(' 财务/2024 ', time)).toMatch(new RegExp(`^财务_2024_备份_${STAMP}$`));
  });

  // 128 Chinese characters are 384 bytes: the native side would refuse the name every time.
  it.each([
    ['scheduled', (db: string) => scheduledDbBackupName(db, time), '自动DB备份_'],
    ['manual', (db: string) => manualDbBackupName(db, time), ''],
  ])('a long multi-byte name is shortened to fit the native limit (%s)', (_kind, name, head) => {
    const made = name('订'.repeat(128));
    expect(bytes(made)).toBeLessThanOrEqual(MAX_DB_BACKUP_NAME_BYTES);
    expect(bytes(made)).toBeGreaterThan(MAX_DB_BACKUP_NAME_BYTES - 3);
    expect(made.startsWith(`${head}订订`)).toBe(true);
    expect(made).toMatch(new RegExp(`${STAMP}$`));
  });
});
