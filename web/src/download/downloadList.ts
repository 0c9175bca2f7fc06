// Loading the download page's list: only the newest load counts, whatever order replies come in.
import { errorText } from '../api/client';
import type { BackupRecord, BackupRegistration } from '../api/operations';
import { KeptRecords, loadFailureText, type ListStatus } from '../lib/listState';
import { listAllBackupRecords, type FetchBackupPage } from './backupListing';
import { downloadRows, type DownloadRow } from './downloadRows';

export const LIST_FAILED_MESSAGE = '云端文件加载失败';

export interface DownloadListSources {
  fetchPage: FetchBackupPage;
  // The registration queue of the signed-in account; it may throw when storage is out of reach.
  readQueue(): BackupRegistration[];
  now(): number;
}

export interface DownloadList {
  rows: DownloadRow[];
  status: ListStatus;
}

export interface DownloadListLoader {
  // The list, or null when a newer load began before it was done.
  load(): Promise<DownloadList | null>;
  // A backup deleted on the page.
  forget(id: string): void;
}

// The failure's own text, or `fallback` when it has none.
export function messageOr(failure: unknown, fallback: string): string {
  if (failure === null || failure === undefined) return fallback;
  return errorText(failure) || fallback;
}

function queueOf(sources: DownloadListSources): BackupRegistration[] {
  try {
    return sources.readQueue();
  } catch {
    return [];
  }
}

// A failed page keeps the records of the pages before it, and those of the last complete
// listing that it did not reach, beside the queue's rows.
export function createDownloadListLoader(sources: DownloadListSources): DownloadListLoader {
  let latest = 0;
  const kept = new KeptRecords<BackupRecord>();
  const load = async (): Promise<DownloadList | null> => {
    const own = ++latest;
    const listing = await listAllBackupRecords(sources.fetchPage, () => own === latest);
    if (!listing) return null;
    const failed = 'failure' in listing;
    const records = kept.settle(listing.records, !failed);
    const rows = downloadRows(queueOf(sources), records, new Date(sources.now()));
    const failure = failed ? loadFailureText(LIST_FAILED_MESSAGE, listing.failure) : null;
    return { rows, status: { loaded: kept.loaded, failure } };
  };
  return { load, forget: (id) => kept.forget(id) };
}
