// Native payloads come with snake_case keys, the page's own records with camelCase ones: each key
// is read in camelCase first, then snake_case, with a default when neither holds a usable value.

export type PayloadRecord = Record<string, unknown>;

export interface BackupProgressView {
  taskId: string;
  filesTotal: number;
  filesCompleted: number;
  currentFile: string;
  currentFileProgress: number;
  overallProgress: number;
  uploadedBytes: number;
  totalBytes: number;
  partsTotal: number;
  // "uploading", "completed" or "cancelled".
  status: string;
}

export function asPayloadRecord(value: unknown): PayloadRecord | null {
  return value !== null && typeof value === 'object' && !Array.isArray(value) ? (value as PayloadRecord) : null;
}

function snakeCase(key: string): string {
  return key.replace(/[A-Z]/g, (letter) => `_${letter.toLowerCase()}`);
}

export function payloadText(record: PayloadRecord | null, key: string, fallback = ''): string {
  for (const name of [key, snakeCase(key)]) {
    const value = record?.[name];
    if (typeof value === 'string') return value;
  }
  return fallback;
}

export function payloadNumber(record: PayloadRecord | null, key: string, fallback = 0): number {
  for (const name of [key, snakeCase(key)]) {
    const value = record?.[name];
    if (typeof value === 'number' && Number.isFinite(value)) return value;
  }
  return fallback;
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
    totalBytes: payloadNumber(record, 'totalBytes'),
    partsTotal: payloadNumber(record, 'partsTotal'),
    status: payloadText(record, 'status', 'uploading'),
  };
}

// Something of the run reached storage, so it is worth a (partial) record.
export function hasUploadedSomething(progress: BackupProgressView): boolean {
  return progress.filesCompleted >= 1 || progress.uploadedBytes >= 1;
}
