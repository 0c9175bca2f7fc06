// Loading the download page's list: only the newest load counts, whatever order replies come in.
import { errorText } from '../api/client';
import type { BackupRegistration } from '../api/operations';
import { listAllBackupRecords, type FetchBackupPage } from './backupListing';
import { downloadRows, type DownloadRow } from './downloadRows';

export const LIST_FAILED_MESSAGE = '加载失败';

export interface DownloadListSources {
  fetchPage: FetchBackupPage;
  // The registration queue of the signed-in account; it may throw when storage is out of reach.
  readQueue(): BackupRegistration[];
  now(): number;
}

export interface DownloadList {
  rows: DownloadRow[];
  error: string | null;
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

// Each call gives the list, or null when a newer load began before it was done. A failed page
// keeps the records of the pages before it, beside the queue's rows.
export function createDownloadListLoader(sources: DownloadListSources): () => Promise<DownloadList | null> {
  let latest = 0;
  return async () => {
    const load = ++latest;
    const listing = await listAllBackupRecords(sources.fetchPage, () => load === latest);
    if (!listing) return null;
    const rows = downloadRows(queueOf(sources), listing.records, new Date(sources.now()));
    const error = 'failure' in listing ? messageOr(listing.failure, LIST_FAILED_MESSAGE) : null;
    return { rows, error };
  };
}
