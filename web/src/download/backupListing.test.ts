import { describe, expect, it } from 'vitest';
import { LIST_PAGE_SIZE, listAllBackupRecords, type BackupListPage } from './backupListing';

function records(from: number, count: number) {
  return Array.from({ length: count }, (_, i) => ({ id: `r${from + i}`, fileName: 'n', ossKey: `k${from + i}`, status: 'completed' }));
}

// A service holding `count` records that pages as asked, reporting its total when `withTotal`.
function service(count: number, { withTotal = false, cap = Infinity } = {}) {
  const asked: [number, number][] = [];
  const fetchPage = async (page: number, limit: number): Promise<BackupListPage> => {
    asked.push([page, limit]);
    const size = Math.min(limit, cap);
    const from = (page - 1) * size;
    const items = records(from, Math.max(0, Math.min(size, count - from)));
    return withTotal ? { items, total: count } : { items };
  };
  return { asked, fetchPage };
}

const always = () => true;

describe('listing every backup record', () => {
  it.each([
    { count: 0, options: {}, pages: 1 },
    { count: 49, options: {}, pages: 1 },
    { count: 50, options: {}, pages: 2 },
    { count: 120, options: {}, pages: 3 },
    { count: 120, options: { withTotal: true }, pages: 3 },
    { count: 100, options: { withTotal: true }, pages: 2 },
    // A service that gives fewer than asked still lists everything when it reports its total.
    { count: 45, options: { withTotal: true, cap: 20 }, pages: 3 },
  ])('$count records, $options: $pages requests', async ({ count, options, pages }) => {
    const { asked, fetchPage } = service(count, options);
    const listing = await listAllBackupRecords(fetchPage, always);
    expect(listing?.records.map((r) => r.id)).toEqual(records(0, count).map((r) => r.id));
    expect(listing?.failure).toBeUndefined();
    expect(asked).toEqual(Array.from({ length: pages }, (_, i) => [i + 1, LIST_PAGE_SIZE]));
  });

  it('stops at a page that brings nothing new, as from a service that ignores the page', async () => {
    let asked = 0;
    const listing = await listAllBackupRecords(async () => {
      asked += 1;
      return { items: records(0, LIST_PAGE_SIZE) };
    }, always);
    expect(asked).toBe(2);
    expect(listing?.records).toHaveLength(LIST_PAGE_SIZE);
  });

  it('skips entries that are no records and records seen on an earlier page', async () => {
    const pages: BackupListPage[] = [
      { items: [...records(0, 48), null, { id: 'no-key' }] },
      { items: [records(0, 1)[0], ...records(48, 2)] },
    ];
    const listing = await listAllBackupRecords(async (page) => pages[page - 1], always);
    expect(listing?.records.map((r) => r.id)).toEqual(records(0, 50).map((r) => r.id));
  });

  it('keeps the pages before a failed one, with the failure', async () => {
    const failure = new Error('服务不可用');
    const listing = await listAllBackupRecords(async (page) => {
      if (page === 2) throw failure;
      return { items: records(0, LIST_PAGE_SIZE) };
    }, always);
    expect(listing?.records).toHaveLength(LIST_PAGE_SIZE);
    expect(listing?.failure).toBe(failure);
  });

  it('gives nothing once a newer listing has begun, and asks no further page', async () => {
    let current = true;
    let asked = 0;
    const listing = await listAllBackupRecords(async () => {
      asked += 1;
      current = false;
      return { items: records(0, LIST_PAGE_SIZE) };
    }, () => current);
    expect(listing).toBeNull();
    expect(asked).toBe(1);
  });
});
