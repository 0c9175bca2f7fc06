// Rows of the download page: the service's records of the account, led by the registration
// queue's items the service does not list yet (their data is uploaded, so they can be fetched).
import type { BackupRecord, BackupRegistration } from '../api/operations';
import { PENDING_ROW_PREFIX } from '../backup/file/backupRecords';

export interface DownloadRow {
  id: string;
  name: string;
  // Handed to the native side unchanged: a backup folder's key ends with "/".
  ossKey: string;
  size: number;
  uploadedAt: string;
  serverStatus: string;
  pendingRegistration?: true;
}

// One requested file or folder of `start_download`.
export interface DownloadFileItem {
  backup_id: string;
  file_name: string;
  oss_key: string;
  file_size: number;
}

const DELETED = 'deleted';

// The native side takes only whole, non-negative byte counts; 0 makes it ask the storage.
export function byteCount(value: unknown): number {
  return typeof value === 'number' && Number.isSafeInteger(value) && value >= 0 ? value : 0;
}

function text(value: unknown): string {
  return typeof value === 'string' ? value : '';
}

export function serviceRow(record: BackupRecord): DownloadRow {
  return {
    id: record.id,
    name: text(record.fileName),
    ossKey: record.ossKey,
    size: byteCount(record.fileSize),
    uploadedAt: text(record.completedAt) || text(record.createdAt),
    serverStatus: text(record.status),
  };
}

export function queuedRow(item: BackupRegistration, now: Date): DownloadRow {
  return {
    id: PENDING_ROW_PREFIX + item.id,
    name: item.fileName,
    ossKey: item.ossKey,
    size: byteCount(item.fileSize),
    uploadedAt: now.toISOString(),
    serverStatus: item.complete ? 'pending' : 'uploading',
    pendingRegistration: true,
  };
}

// The queued rows first; a queue item the service already lists shows as the service's record.
export function downloadRows(
  queue: readonly BackupRegistration[],
  records: readonly BackupRecord[],
  now: Date,
): DownloadRow[] {
  const server = records.filter((record) => record.status !== DELETED).map(serviceRow);
  const listed = new Set(server.map((row) => row.ossKey));
  const queued = queue.filter((item) => !listed.has(item.ossKey)).map((item) => queuedRow(item, now));
  return [...queued, ...server];
}

export function downloadFileItems(rows: readonly DownloadRow[]): DownloadFileItem[] {
  return rows.map((row) => ({ backup_id: row.id, file_name: row.name, oss_key: row.ossKey, file_size: row.size }));
}
