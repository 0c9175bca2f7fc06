import { describe, expect, it } from 'vitest';
import type { BackupRecord, BackupRegistration } from '../api/operations';
import { byteCount, downloadFileItems, downloadRows, type DownloadRow } from './downloadRows';

const NOW = new Date('2026-01-14T01:30:05Z');

function record(id: string, fields: Partial<BackupRecord> = {}): BackupRecord {
  return { id, fileName: `备份_${id}`, ossKey: `p/${id}/`, fileSize: 100, status: 'completed', ...fields };
}

function queued(ossKey: string, fields: Partial<BackupRegistration> = {}): BackupRegistration {
  return { id: `${ossKey}:t1`, fileName: '备份_q', ossKey, fileSize: 7, checksumSha256: 't1', partsTotal: 1, complete: true, ...fields };
}

describe('rows of the download page', () => {
  it('maps a service record, the completion time before the creation time', () => {
    const rows = downloadRows(
      [],
      [
        record('a', { completedAt: '2024-05-01 08:00:00', createdAt: '2024-04-30 08:00:00' }),
        record('b', { completedAt: null, createdAt: '2024-04-30 09:00:00', status: 'uploading', fileSize: undefined }),
      ],
      NOW,
    );
    expect(rows).toEqual<DownloadRow[]>([
      { id: 'a', name: '备份_a', ossKey: 'p/a/', size: 100, uploadedAt: '2024-05-01 08:00:00', serverStatus: 'completed' },
      { id: 'b', name: '备份_b', ossKey: 'p/b/', size: 0, uploadedAt: '2024-04-30 09:00:00', serverStatus: 'uploading' },
    ]);
  });

  it('leads with queued items the service does not list, and drops deleted records', () => {
    const rows = downloadRows(
      [queued('p/a/'), queued('p/q1/'), queued('p/q2/', { complete: false })],
      [record('a'), record('gone', { status: 'deleted' })],
      NOW,
    );
    expect(rows.map((row) => [row.id, row.serverStatus, row.pendingRegistration ?? false])).toEqual([
      ['pending:p/q1/:t1', 'pending', true],
      ['pending:p/q2/:t1', 'uploading', true],
      ['a', 'completed', false],
    ]);
    expect(rows[0].uploadedAt).toBe(NOW.toISOString());
  });

  it('keeps a queued item whose only listed twin is deleted', () => {
    const rows = downloadRows([queued('p/gone/')], [record('gone', { status: 'deleted' })], NOW);
    expect(rows.map((row) => row.id)).toEqual(['pending:p/gone/:t1']);
  });

  it.each([
    [5, 5],
    [0, 0],
    [-1, 0],
    [1.5, 0],
    [Number.NaN, 0],
    ['12', 0],
    [undefined, 0],
  ])('sends the size %j as %j, which the native side can read', (value, expected) => {
    expect(byteCount(value)).toBe(expected);
  });

  it('hands rows to the native side under its own keys', () => {
    const rows = downloadRows([queued('p/q/')], [record('a')], NOW);
    expect(downloadFileItems(rows)).toEqual([
      { backup_id: 'pending:p/q/:t1', file_name: '备份_q', oss_key: 'p/q/', file_size: 7 },
      { backup_id: 'a', file_name: '备份_a', oss_key: 'p/a/', file_size: 100 },
    ]);
  });
});
