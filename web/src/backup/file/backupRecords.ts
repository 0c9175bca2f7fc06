// Rows of the backup page's record list: the service's records, led by the queue's items the
// service does not know yet, so a backup shows the moment it is queued.
import type { BackupRecord } from '../../api/operations';
import { parseServerTime } from '../../lib/format';
import { KeptRecords, loadFailureText, type ListStatus } from '../../lib/listState';
import type { BackupRegistration } from '../../duties/registrationQueue';

export interface BackupRecordRow {
  id: string;
  fileName: string;
  ossKey: string;
  time: Date;
  size: number;
  filesCount: number;
  status: 'completed' | 'partial';
  // Queued, not yet registered: it cannot be deleted.
  pending: boolean;
}

export const PENDING_ROW_PREFIX = 'pending:';

function count(value: unknown): number {
  return typeof value === 'number' && Number.isFinite(value) ? value : 0;
}

export function serviceRecordRow(record: BackupRecord, now: Date): BackupRecordRow {
  return {
    id: record.id,
    fileName: record.fileName,
    ossKey: record.ossKey,
    time: parseServerTime(record.completedAt) ?? parseServerTime(record.createdAt) ?? now,
    size: count(record.fileSize),
    filesCount: count(record.partsTotal),
    status: record.status === 'completed' ? 'completed' : 'partial',
    pending: false,
  };
}

export function pendingRecordRow(item: BackupRegistration, now: Date): BackupRecordRow {
  return {
    id: PENDING_ROW_PREFIX + item.id,
    fileName: item.fileName,
    ossKey: item.ossKey,
    time: now,
    size: count(item.fileSize),
    filesCount: count(item.partsTotal),
    status: 'partial',
    pending: true,
  };
}

// `records` is null while the service's list has never been read: then only the queue's rows.
export function backupRecordRows(
  queued: readonly BackupRegistration[],
  records: readonly BackupRecord[] | null,
  now: Date,
): BackupRecordRow[] {
  const known = new Set((records ?? []).map((record) => record.ossKey));
  return [
    ...queued.filter((item) => !known.has(item.ossKey)).map((item) => pendingRecordRow(item, now)),
    ...(records ?? []).map((record) => serviceRecordRow(record, now)),
  ];
}

export function recordStatusText(row: BackupRecordRow): string {
  if (row.pending) return '登记重试中';
  return row.status === 'completed' ? '已完成' : '部分完成';
}

export function recordFilesText(row: BackupRecordRow): string {
  const mark = row.pending ? '（登记重试中）' : row.status === 'partial' ? '（部分完成）' : '';
  return `${row.filesCount} 个文件${mark}`;
}

export interface BackupRecordSources {
  // The first page of 20 (`backup.list`).
  listBackups(): Promise<{ items?: BackupRecord[]; retention?: unknown }>;
  // `readRegistrationQueue` of the page's local storage; empty without one.
  readQueue(): BackupRegistration[];
  now(): number;
}

export const RECORDS_FAILED = '备份记录加载失败';

export interface BackupRecordList {
  rows: BackupRecordRow[];
  // The service's retention summary of the newest load that worked; absent before one.
  retention?: unknown;
  status: ListStatus;
}

export interface BackupRecordLoader {
  // The rows, or null when a newer load began before its reply arrived.
  load(): Promise<BackupRecordList | null>;
  // A record deleted on the page.
  forget(id: string): void;
}

// A failed load keeps the service's records of the last one that worked, beside the queue's.
export function createBackupRecordLoader(sources: BackupRecordSources): BackupRecordLoader {
  let latest = 0;
  const kept = new KeptRecords<BackupRecord>();
  let retention: unknown;
  const load = async (): Promise<BackupRecordList | null> => {
    const own = ++latest;
    let reply: { items?: BackupRecord[]; retention?: unknown } | undefined;
    let failure: string | null = null;
    try {
      reply = await sources.listBackups();
    } catch (error) {
      failure = loadFailureText(RECORDS_FAILED, error);
    }
    if (own !== latest) return null;
    if (failure === null) {
      retention = reply?.retention;
      kept.settle(Array.isArray(reply?.items) ? reply.items : [], true);
    }
    const rows = backupRecordRows(sources.readQueue(), kept.records, new Date(sources.now()));
    const status = { loaded: kept.loaded, failure };
    return retention !== undefined ? { rows, retention, status } : { rows, status };
  };
  return { load, forget: (id) => kept.forget(id) };
}
