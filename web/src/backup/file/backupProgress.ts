import { asPayloadRecord, payloadBoolean, payloadNumber, payloadText } from '../../lib/payload';

// The progress of a file backup as the page reads it from the native side's events.
export interface BackupProgressView {
  taskId: string;
  filesTotal: number;
  filesCompleted: number;
  currentFile: string;
  currentFileProgress: number;
  overallProgress: number;
  uploadedBytes: number;
  // Of the completed files alone (uploadedBytes also counts parts of files not yet completed).
  completedBytes: number;
  totalBytes: number;
  partsTotal: number;
  // "uploading", "completed" or "cancelled".
  status: string;
  // Why the latest attempt at a file failed while the run goes on; empty once one went through.
  attemptError: string;
  // That attempt got no answer from the backup service or the storage.
  serviceUnreachable: boolean;
}

// Null when the payload is no record at all: "no progress" differs from a progress of zeros.
export function normalizeBackupProgress(payload: unknown): BackupProgressView | null {
  const record = asPayloadRecord(payload);
  if (!record) return null;
  return {
    taskId: payloadText(record, 'taskId'),
    filesTotal: payloadNumber(record, 'filesTotal'),
    filesCompleted: payloadNumber(record, 'filesCompleted'),
    currentFile: payloadText(record, 'currentFile'),
    currentFileProgress: payloadNumber(record, 'currentFileProgress'),
    overallProgress: payloadNumber(record, 'overallProgress'),
    uploadedBytes: payloadNumber(record, 'uploadedBytes'),
    completedBytes: payloadNumber(record, 'completedBytes', payloadNumber(record, 'uploadedBytes')),
    totalBytes: payloadNumber(record, 'totalBytes'),
    partsTotal: payloadNumber(record, 'partsTotal'),
    status: payloadText(record, 'status', 'uploading'),
    attemptError: payloadText(record, 'attemptError'),
    serviceUnreachable: payloadBoolean(record, 'serviceUnreachable'),
  };
}

// A whole file of the run reached storage, so it is worth a (partial) record. Parts of a file
// that was not completed are no file anyone can restore.
export function hasUploadedSomething(progress: BackupProgressView): boolean {
  return progress.filesCompleted >= 1;
}

// The files a record of the run holds: all of them when it went through, else those completed.
export function recordedFileCount(progress: BackupProgressView, complete: boolean): number {
  return Math.max(1, complete ? progress.filesTotal : progress.filesCompleted);
}

// Their bytes likewise.
export function recordedBytes(progress: BackupProgressView, complete: boolean): number {
  return complete ? progress.totalBytes : progress.completedBytes;
}

export const SERVICE_UNREACHABLE_RETRYING = '无法连接备份服务或存储服务，正在重试';
export const UPLOAD_FAILING_RETRYING = '上传失败，正在重试';

// What the page says while attempts fail; null while the run goes well.
export function uploadTrouble(progress: BackupProgressView | null): string | null {
  if (!progress || progress.attemptError === '') return null;
  return progress.serviceUnreachable ? SERVICE_UNREACHABLE_RETRYING : UPLOAD_FAILING_RETRYING;
}
