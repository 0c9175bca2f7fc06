import { describe, expect, it } from 'vitest';
import type { BackupRecord } from '../api/operations';
import { installFakeBackend, jsonReply, login, okReply } from '../test/fakeBackend';
import { EMPTY_STATS, addImmediate, computeDashboardStats, profileStorageLimit, refreshDashboardStats } from './stats';

function record(fields: Partial<BackupRecord>): BackupRecord {
  return { id: 'b', fileName: 'f', ossKey: 'k', status: 'completed', ...fields };
}

describe('computeDashboardStats', () => {
  it('counts only completed backups and takes the latest readable time', () => {
    const stats = computeDashboardStats([
      record({ partsTotal: 3, fileSize: 100, completedAt: '2024-05-01 08:00:00' }),
      record({ partsTotal: 2, fileSize: 50, completedAt: null, createdAt: '2024-05-02 08:00:00' }),
      record({ partsTotal: 1, fileSize: 5, completedAt: 'garbage', createdAt: '2024-06-01 08:00:00' }),
      record({}),
      record({ status: 'uploading', partsTotal: 9, fileSize: 900, createdAt: '2024-07-01 08:00:00' }),
      record({ status: 'failed', partsTotal: 9, fileSize: 900, completedAt: '2024-07-01 08:00:00' }),
    ]);
    expect(stats).toEqual({
      totalFiles: 6,
      totalSize: 155,
      lastBackupTime: new Date('2024-05-02T08:00:00Z'),
      taskCount: 4,
    });
  });

  it('reads a server time as UTC', () => {
    const stats = computeDashboardStats([record({ completedAt: '2024-05-01 08:00:00' })]);
    expect(stats.lastBackupTime?.toISOString()).toBe('2024-05-01T08:00:00.000Z');
  });

  it('gives the empty figures when nothing is completed', () => {
    expect(computeDashboardStats([record({ status: 'failed', fileSize: 1 })])).toEqual(EMPTY_STATS);
  });
});

describe('refreshDashboardStats', () => {
  const current = { totalFiles: 1, totalSize: 2, lastBackupTime: null, taskCount: 1 };

  it('reads the latest 50 backups', async () => {
    login();
    const sent = installFakeBackend(() => okReply({ items: [record({ partsTotal: 4, fileSize: 8 })] }));
    await expect(refreshDashboardStats(current)).resolves.toEqual({
      stats: { totalFiles: 4, totalSize: 8, lastBackupTime: null, taskCount: 1 },
      failure: null,
    });
    expect(sent[0].path).toBe('/api/backup/list?page=1&limit=50');
  });

  it.each([
    ['a refusal', () => jsonReply({ success: false, error: '服务器错误' }, 500), '备份概况加载失败：服务器错误'],
    [
      'a network failure',
      () => Promise.reject(new TypeError('Failed to fetch')),
      '备份概况加载失败：无法连接服务器，请检查网络连接后重试',
    ],
  ])('keeps the figures after %s and says why', async (_case, answer, failure) => {
    login();
    installFakeBackend(answer);
    const refresh = await refreshDashboardStats(current);
    expect(refresh.stats).toBe(current);
    expect(refresh.failure).toBe(failure);
  });
});

describe('addImmediate', () => {
  it('adds one backup at once', () => {
    const now = new Date('2024-05-01T08:00:00Z');
    expect(addImmediate({ totalFiles: 1, totalSize: 2, lastBackupTime: null, taskCount: 1 }, 3, 40, now)).toEqual({
      totalFiles: 4,
      totalSize: 42,
      lastBackupTime: now,
      taskCount: 2,
    });
  });
});

describe('profileStorageLimit', () => {
  const GiB = 1024 ** 3;
  it.each<[string, unknown, number | null]>([
    ['no space granted', 0, 0],
    ['five GiB', 5 * GiB, 5 * GiB],
    ['a negative value', -1, null],
    ['not a number', Number.NaN, null],
    ['endless', Number.POSITIVE_INFINITY, null],
    ['a text', '10', null],
    ['absent', undefined, null],
  ])('%s', (_, value, limit) => {
    expect(profileStorageLimit(value)).toBe(limit);
  });
});
