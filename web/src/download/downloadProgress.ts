// The native download progress as the page reads it: each key in camelCase or snake_case.
import { asPayloadRecord, payloadNumber, payloadText } from '../lib/payload';

export interface DownloadProgressView {
  taskId: string;
  filesTotal: number;
  filesCompleted: number;
  currentFile: string;
  currentFileProgress: number;
  overallProgress: number;
  completedBytes: number;
  totalBytes: number;
  // "downloading", "completed" or "cancelled".
  status: string;
}

// Null when the payload is no record at all.
export function normalizeDownloadProgress(payload: unknown): DownloadProgressView | null {
  const record = asPayloadRecord(payload);
  if (!record) return null;
  return {
    taskId: payloadText(record, 'taskId'),
    filesTotal: payloadNumber(record, 'filesTotal'),
    filesCompleted: payloadNumber(record, 'filesCompleted'),
    currentFile: payloadText(record, 'currentFile'),
    currentFileProgress: payloadNumber(record, 'currentFileProgress'),
    overallProgress: payloadNumber(record, 'overallProgress'),
    completedBytes: payloadNumber(record, 'completedBytes'),
    totalBytes: payloadNumber(record, 'totalBytes'),
    status: payloadText(record, 'status', 'downloading'),
  };
}

// The native percentages are not bounded: a file larger than its listed size passes 100.
export function wholePercent(value: number): number {
  return Number.isFinite(value) ? Math.round(Math.min(100, Math.max(0, value))) : 0;
}

export function progressLine(progress: DownloadProgressView): string {
  return `正在下载 ${progress.currentFile} (${progress.filesCompleted}/${progress.filesTotal})`;
}
