// What the manual database tab and the scheduled database runner do alike: fetch upload
// credentials, start and resume native tasks, read their events and build the registration item.
import { toStsInput, type StsCredentials, type StsInput } from '../../api/operations';
import { asPayloadRecord, payloadNumber, payloadText } from '../../lib/payload';
import type { RegistrationInput } from '../../duties/registrationQueue';
import type { BackupRetention } from '../../lib/retentionGroups';
import type { NativeInvoke } from '../../duties/runtimeHealth';

export const DB_COPY_FULL = 'copy_full';

export const DB_PROGRESS_EVENT = 'db-backup-progress';
export const DB_COMPLETE_EVENT = 'db-backup-complete';
export const DB_STS_EXPIRED_EVENT = 'db-backup-sts-expired';

export const NO_TASK_ID_MESSAGE = '数据库备份未返回任务编号';

export interface DbBackupProgress {
  taskId: string;
  backupName: string;
  framesTotal: number;
  framesDone: number;
  // Percent, fractional.
  overallProgress: number;
  uploadedBytes: number;
  totalBytes: number;
  status: string;
}

export interface DbBackupCompletion {
  taskId: string;
  success: boolean;
  // Null on success, and when a failure came without a text.
  error: string | null;
  progress: DbBackupProgress | null;
  // Empty when none came.
  ossKey: string;
  sourceId: string;
  kind: string;
}

// Credentials as the start and resume commands take them, and the prefix the objects go under.
export interface DbUploadCredentials {
  sts: StsInput;
  prefix: string;
}

export interface DbTaskDeps {
  invoke: NativeInvoke;
  getSts(requireWrite: boolean): Promise<StsCredentials>;
}

export interface DbBackupStart {
  sourceId: string;
  kind: string;
  backupName: string;
  sts: StsInput;
  isScheduled?: boolean;
}

// Null when the payload is no record: "no progress" differs from a progress of zeros.
export function normalizeDbProgress(payload: unknown): DbBackupProgress | null {
  const record = asPayloadRecord(payload);
  if (!record) return null;
  return {
    taskId: payloadText(record, 'taskId'),
    backupName: payloadText(record, 'backupName'),
    framesTotal: payloadNumber(record, 'framesTotal'),
    framesDone: payloadNumber(record, 'framesDone'),
    overallProgress: payloadNumber(record, 'overallProgress'),
    uploadedBytes: payloadNumber(record, 'uploadedBytes'),
    totalBytes: payloadNumber(record, 'totalBytes'),
    status: payloadText(record, 'status', 'uploading'),
  };
}

export function normalizeDbCompletion(payload: unknown): DbBackupCompletion | null {
  const record = asPayloadRecord(payload);
  if (!record) return null;
  const error = payloadText(record, 'error');
  return {
    taskId: payloadText(record, 'taskId'),
    success: record.success === true,
    error: error === '' ? null : error,
    progress: normalizeDbProgress(record.progress),
    ossKey: payloadText(record, 'ossKey'),
    sourceId: payloadText(record, 'sourceId'),
    kind: payloadText(record, 'kind'),
  };
}

// Always with the write check: these credentials are for uploads.
export async function fetchDbUploadCredentials(getSts: DbTaskDeps['getSts']): Promise<DbUploadCredentials> {
  const credentials = await getSts(true);
  return { sts: toStsInput(credentials), prefix: credentials.prefix ?? '' };
}

function answeredTaskId(answer: unknown, fallback = ''): string {
  const taskId = payloadText(asPayloadRecord(answer), 'taskId', fallback);
  // Without an id none of the task's events could be told apart.
  if (taskId === '') throw new Error(NO_TASK_ID_MESSAGE);
  return taskId;
}

// Answers only once SQL Server has written the backup file; the upload then runs as a task.
export async function startDbBackupTask(invoke: NativeInvoke, start: DbBackupStart): Promise<string> {
  const args: Record<string, unknown> = {
    sourceId: start.sourceId,
    kind: start.kind,
    backupName: start.backupName,
    sts: start.sts,
  };
  if (start.isScheduled !== undefined) args.isScheduled = start.isScheduled;
  return answeredTaskId(await invoke('start_db_backup', args));
}

export async function resumeDbBackupTask(invoke: NativeInvoke, taskId: string, sts: StsInput): Promise<string> {
  return answeredTaskId(await invoke('resume_db_backup', { taskId, sts }), taskId);
}

// After `db-backup-sts-expired` the task waits for fresh credentials; one attempt per notice.
export async function renewDbBackupCredentials(deps: DbTaskDeps, taskId: string): Promise<DbUploadCredentials> {
  const credentials = await fetchDbUploadCredentials(deps.getSts);
  await resumeDbBackupTask(deps.invoke, taskId, credentials.sts);
  return credentials;
}

// A finished database backup is one complete item; the task id stands in the checksum field.
export function dbRegistrationInput(run: {
  taskId: string;
  backupName: string;
  ossKey: string;
  progress: DbBackupProgress | null;
  retention?: BackupRetention;
}): RegistrationInput {
  const input: RegistrationInput = {
    fileName: run.backupName,
    ossKey: run.ossKey,
    fileSize: run.progress?.totalBytes ?? 0,
    checksumSha256: run.taskId,
    partsTotal: Math.max(1, run.progress?.framesTotal ?? 1),
    complete: true,
  };
  if (run.retention) input.retention = run.retention;
  return input;
}
