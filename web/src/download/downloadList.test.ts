import { describe, expect, it } from 'vitest';
import { ApiError, SERVICE_UNREACHABLE_MESSAGE, ServiceUnreachableError } from '../api/client';
import type { BackupRegistration } from '../api/operations';
import { deferred } from '../test/scheduledRunnerFakes';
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
    ['an ApiError', new ApiError('未授权访问', 403), `${LIST_FAILED_MESSAGE}：未授权访问`],
    ['the service out of reach', new ServiceUnreachableError(new TypeError('Failed to fetch')), `${LIST_FAILED_MESSAGE}：${SERVICE_UNREACHABLE_MESSAGE}`],
    ['an error without a message', new Error(''), LIST_FAILED_MESSAGE],
    ['a plain text', '网络中断', `${LIST_FAILED_MESSAGE}：网络中断`],
    ['nothing', undefined, LIST_FAILED_MESSAGE],
  ])('a first load failing (%s) leaves the queued rows, nothing known of the rest, and why', async (_case, failure, message) => {
    const loader = createDownloadListLoader(sources(() => Promise.reject(failure)));
    const list = await loader.load();
    expect(list?.rows.map((row) => row.id)).toEqual(['pending:p/q/:t1']);
    expect(list?.status).toEqual({ loaded: false, failure: message });
  });

  it('a reload failing keeps the rows of the last listing, fresh pages first, without those deleted here', async () => {
    const page = (ids: string[]): BackupListPage => ({
      items: ids.map((id) => ({ ...RECORD, id, ossKey: `p/${id}/` })),
      total: 3,
    });
    let answer = async (n: number): Promise<BackupListPage> => page(n === 1 ? ['r1', 'r2'] : ['r3']);
    const loader = createDownloadListLoader(sources((n) => answer(n), () => []));
    expect((await loader.load())?.status).toEqual({ loaded: true, failure: null });

    loader.forget('r2');
    // The first page now names a newer backup; the second page cannot be fetched.
    answer = async (n) => {
      if (n === 1) return page(['r0', 'r1']);
      throw new ServiceUnreachableError(new TypeError('Failed to fetch'));
    };
    const list = await loader.load();
    expect(list?.rows.map((row) => row.id)).toEqual(['r0', 'r1', 'r3']);
    expect(list?.status).toEqual({ loaded: true, failure: `${LIST_FAILED_MESSAGE}：${SERVICE_UNREACHABLE_MESSAGE}` });
  });

  it('lists the queue first, and none of it when storage is out of reach', async () => {
    const fetchPage = async (): Promise<BackupListPage> => ({ items: [RECORD] });
    expect((await createDownloadListLoader(sources(fetchPage)).load())?.rows.map((row) => row.id)).toEqual([
      'pending:p/q/:t1',
      'r1',
    ]);
    const unreachable = () => {
      throw new DOMException('denied', 'SecurityError');
    };
    const list = await createDownloadListLoader(sources(fetchPage, unreachable)).load();
    expect(list).toEqual({ rows: [expect.objectContaining({ id: 'r1' })], status: { loaded: true, failure: null } });
  });

  it('lets only the newest load count, whatever order the replies come in', async () => {
    const replies = [deferred<BackupListPage>(), deferred<BackupListPage>()];
    let call = 0;
    const loader = createDownloadListLoader(sources(() => replies[call++].promise));
    const first = loader.load();
    const second = loader.load();
    replies[1].resolve({ items: [RECORD] });
    replies[0].resolve({ items: [] });
    expect(await first).toBeNull();
    expect((await second)?.rows.map((row) => row.id)).toEqual(['pending:p/q/:t1', 'r1']);
  });
});
