// Every backup record of the account, fetched page by page: the service hands out at most one
// page per request, and an account soon has more backups than fit on one.
import type { BackupRecord } from '../api/operations';

export const LIST_PAGE_SIZE = 50;

export interface BackupListPage {
  items?: unknown;
  total?: unknown;
}

export type FetchBackupPage = (page: number, limit: number) => Promise<BackupListPage | undefined>;

export interface BackupListing {
  records: BackupRecord[];
  // Set when a page could not be fetched; `records` then holds the pages before it.
  failure?: unknown;
}

function isRecord(value: unknown): value is BackupRecord {
  if (value === null || typeof value !== 'object') return false;
  const { id, ossKey } = value as { id?: unknown; ossKey?: unknown };
  return typeof id === 'string' && id !== '' && typeof ossKey === 'string';
}

// Stops at a short or empty page, at the reported total, or at a page that brings no record not
// seen before (a service that ignores the page number must not keep the page asking). Null when
// `current` turned false meanwhile: a newer listing has begun.
export async function listAllBackupRecords(fetchPage: FetchBackupPage, current: () => boolean): Promise<BackupListing | null> {
  const records: BackupRecord[] = [];
  const seen = new Set<string>();
  for (let page = 1; ; page += 1) {
    let reply: BackupListPage | undefined;
    try {
      reply = await fetchPage(page, LIST_PAGE_SIZE);
    } catch (failure) {
      return current() ? { records, failure } : null;
    }
    if (!current()) return null;
    const items = Array.isArray(reply?.items) ? (reply.items as unknown[]) : [];
    let added = 0;
    for (const item of items) {
      if (!isRecord(item) || seen.has(item.id)) continue;
      seen.add(item.id);
      records.push(item);
      added += 1;
    }
    const total = typeof reply?.total === 'number' ? reply.total : null;
    const more = total !== null ? records.length < total : items.length >= LIST_PAGE_SIZE;
    if (added === 0 || !more) return { records };
  }
}
