import { describe, expect, it } from 'vitest';
import { ApiError, SERVICE_UNREACHABLE_MESSAGE, ServiceUnreachableError } from '../../api/client';
import type { BackupRecord } from '../../api/operations';
import { deferred } from '../../test/scheduledRunnerFakes';
import {
  backupRecordRows,
  createBackupRecordLoader,
  recordFilesText,
  recordStatusText,
  RECORDS_FAILED,
  serviceRecordRow,
  type BackupRecordRow,
} from './backupRecords';
import type { BackupRegistration } from '../../duties/registrationQueue';

const NOW = new Date('2026-01-14T01:30:05Z');

function record(fields: Partial<BackupRecord> = {}): BackupRecord {
  return { id: 'r1', fileName: '备份_a', ossKey: 'p/备份_a/', fileSize: 2048, partsTotal: 3, status: 'completed', ...fields };
}

function queued(ossKey: string, fields: Partial<BackupRegistration> = {}): BackupRegistration {
  return {
    id: `${ossKey}:task-1`,
    fileName: '备份_q',
    ossKey,
    fileSize: 512,
    checksumSha256: 'task-1',
    partsTotal: 4,
    complete: true,
    ...fields,
  };
}

describe('rows from the service', () => {
  it.each([
    { fields: { completedAt: '2024-05-01 08:00:00', createdAt: '2024-04-30 08:00:00' }, time: '2024-05-01T08:00:00.000Z' },
    { fields: { completedAt: null, createdAt: '2024-04-30T08:00:00' }, time: '2024-04-30T08:00:00.000Z' },
    { fields: { completedAt: 'garbage', createdAt: '2024-04-30T08:00:00+08:00' }, time: '2024-04-30T00:00:00.000Z' },
    { fields: {}, time: NOW.toISOString() },
  ])('time from $fields', ({ fields, time }) => {
    expect(serviceRecordRow(record(fields), NOW).time.toISOString()).toBe(time);
  });

  it.each([
    { fields: {}, status: 'completed', files: 3, size: 2048, text: '已完成', filesText: '3 个文件' },
    { fields: { status: 'pending' }, status: 'partial', files: 3, size: 2048, text: '部分完成', filesText: '3 个文件（部分完成）' },
    { fields: { partsTotal: undefined, fileSize: undefined }, status: 'completed', files: 0, size: 0, text: '已完成', filesText: '0 个文件' },
  ])('status and counts from $fields', ({ fields, status, files, size, text, filesText }) => {
    const row = serviceRecordRow(record(fields), NOW);
    expect(row).toMatchObject({ id: 'r1', fileName: '备份_a', ossKey: 'p/备份_a/', status, filesCount: files, size, pending: false });
    expect(recordStatusText(row)).toBe(text);
    expect(recordFilesText(row)).toBe(filesText);
  });
});

describe('the list', () => {
  it('leads with queued items the service does not list yet, as pending partial rows', () => {
    const rows = backupRecordRows([queued('p/备份_a/'), queued('p/备份_q/')], [record()], NOW);
    expect(rows).toEqual<BackupRecordRow[]>([
      {
        id: 'pending:p/备份_q/:task-1',
        fileName: '备份_q',
        ossKey: 'p/备份_q/',
        time: NOW,
        size: 512,
        filesCount: 4,
        status: 'partial',
        pending: true,
      },
      expect.objectContaining({ id: 'r1', pending: false }),
    ]);
    expect(recordStatusText(rows[0])).toBe('登记重试中');
    expect(recordFilesText(rows[0])).toBe('4 个文件（登记重试中）');
  });

  it('shows only the queued rows when the list could not be fetched', () => {
    expect(backupRecordRows([queued('p/x/')], null, NOW).map((row) => row.id)).toEqual(['pending:p/x/:task-1']);
  });

  it('the loader ignores a reply that arrives after a newer load began', async () => {
    type Reply = { items?: BackupRecord[]; retention?: unknown };
    const replies = [deferred<Reply>(), deferred<Reply>()];
    let call = 0;
    const loader = createBackupRecordLoader({
      listBackups: () => replies[call++].promise,
      readQueue: () => [queued('p/q/')],
      now: () => NOW.getTime(),
    });
    const older = loader.load();
    const newer = loader.load();
    replies[1].resolve({ items: [record()], retention: { sources: [] } });
    replies[0].resolve({ items: [record({ id: 'stale' })] });
    await expect(older).resolves.toBeNull();
    const list = await newer;
    expect(list?.rows.map((row) => row.id)).toEqual(['pending:p/q/:task-1', 'r1']);
    expect(list?.retention).toEqual({ sources: [] });
    expect(list?.status).toEqual({ loaded: true, failure: null });
  });

  it('a failed load is no empty list: it keeps the records and summary shown before, and says why', async () => {
    let answer: () => Promise<{ items?: BackupRecord[]; retention?: unknown }> = () =>
      Promise.reject(new ServiceUnreachableError(new TypeError('Failed to fetch')));
    let queue = [queued('p/q/')];
    const loader = createBackupRecordLoader({ listBackups: () => answer(), readQueue: () => queue, now: () => NOW.getTime() });
    const unreachable = `${RECORDS_FAILED}：${SERVICE_UNREACHABLE_MESSAGE}`;

    // Before any load worked: the queue's rows, and nothing known of the service's.
    expect(await loader.load()).toEqual({
      rows: [expect.objectContaining({ id: 'pending:p/q/:task-1' })],
      status: { loaded: false, failure: unreachable },
    });

    answer = async () => ({ items: [record(), record({ id: 'r2', ossKey: 'p/r2/' })], retention: { enabled: true } });
    expect((await loader.load())?.status).toEqual({ loaded: true, failure: null });

    // The record deleted on the page does not come back; the queue is read afresh.
    loader.forget('r2');
    queue = [queued('p/q2/')];
    answer = () => Promise.reject(new ApiError('服务器繁忙', 503));
    const failed = await loader.load();
    expect(failed?.rows.map((row) => row.id)).toEqual(['pending:p/q2/:task-1', 'r1']);
    expect(failed?.retention).toEqual({ enabled: true });
    expect(failed?.status).toEqual({ loaded: true, failure: `${RECORDS_FAILED}：服务器繁忙` });

    answer = async () => ({ items: [] });
    const empty = await loader.load();
    expect(empty?.rows.map((row) => row.id)).toEqual(['pending:p/q2/:task-1']);
    expect(empty?.status).toEqual({ loaded: true, failure: null });
  });
});
