import { describe, expect, it } from 'vitest';
import { ApiError } from '../api/client';
import type { BackupRegistration } from '../api/operations';
import { deferred } from '../backup/scheduledRunnerFakes';
import type { BackupListPage } from './backupListing';
import { createDownloadListLoader, LIST_FAILED_MESSAGE, type DownloadListSources } from './downloadList';

const QUEUED: BackupRegistration = {
  id: 'p/q/:t1',
  fileName: '备份_q',
  ossKey: 'p/q/',
  fileSize: 7,
  checksumSha256: 't1',
  partsTotal: 1,
  complete: true,
};
const RECORD = { id: 'r1', fileName: '备份_r', ossKey: 'p/r/', fileSize: 9, status: 'completed' };

function sources(fetchPage: DownloadListSources['fetchPage'], readQueue = () => [QUEUED]): DownloadListSources {
  return { fetchPage, readQueue, now: () => Date.parse('2026-01-14T01:30:05Z') };
}

describe('loading the download list', () => {
  it.each([
    ['an ApiError', new ApiError('未授权访问', 403), '未授权访问'],
    ['an error without a message', new Error(''), LIST_FAILED_MESSAGE],
    ['a plain text', '网络中断', '网络中断'],
    ['nothing', undefined, LIST_FAILED_MESSAGE],
  ])('a failure (%s) leaves the queued rows and its message', async (_case, failure, message) => {
    const load = createDownloadListLoader(sources(() => Promise.reject(failure)));
    const list = await load();
    expect(list?.rows.map((row) => row.id)).toEqual(['pending:p/q/:t1']);
    expect(list?.error).toBe(message);
  });

  it('lists the queue first, and none of it when storage is out of reach', async () => {
    const fetchPage = async (): Promise<BackupListPage> => ({ items: [RECORD] });
    expect((await createDownloadListLoader(sources(fetchPage))())?.rows.map((row) => row.id)).toEqual([
      'pending:p/q/:t1',
      'r1',
    ]);
    const unreachable = () => {
      throw new DOMException('denied', 'SecurityError');
    };
    const list = await createDownloadListLoader(sources(fetchPage, unreachable))();
    expect(list).toEqual({ rows: [expect.objectContaining({ id: 'r1' })], error: null });
  });

  it('lets only the newest load count, whatever order the replies come in', async () => {
    const replies = [deferred<BackupListPage>(), deferred<BackupListPage>()];
    let call = 0;
    const load = createDownloadListLoader(sources(() => replies[call++].promise));
    const first = load();
    const second = load();
    replies[1].resolve({ items: [RECORD] });
    replies[0].resolve({ items: [] });
    expect(await first).toBeNull();
    expect((await second)?.rows.map((row) => row.id)).toEqual(['pending:p/q/:t1', 'r1']);
  });
});
