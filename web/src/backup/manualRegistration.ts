// A finished manual file backup exists for the user only once the service has a record of it. The
// page root runs this whenever the controller holds a result, a progress and a backup name.
import { errorText } from '../api/client';
import { backupObjectPrefix } from '../lib/format';
import { BACKUP_RECORDS_CHANGED } from '../lib/windowEvents';
import { hasUploadedSomething, type BackupProgressView } from './backupProgress';
import type { FailureCode, FailureGroup } from './failureReports';
import type { FileBackupController, ManualBackupState } from './fileBackupController';
import type { RegistrationInput } from './registrationQueue';
import type { BackupRetention } from './retentionGroups';
import { NO_STORAGE_MESSAGE } from './scheduledFileBackupRunner';

export const REGISTRATION_FAILED_MESSAGE = '备份已上传，但服务端记录写入失败';

export interface UploadedFileBackup {
  backupName: string;
  ossKey: string;
  taskId: string;
  retention?: BackupRetention | null;
}

// What the queue is given for a finished (or, on failure, partial) file backup.
export function fileBackupRegistration(
  backup: UploadedFileBackup,
  progress: BackupProgressView,
  success: boolean,
): RegistrationInput {
  const input: RegistrationInput = {
    fileName: backup.backupName,
    ossKey: backup.ossKey,
    fileSize: success ? progress.totalBytes : progress.uploadedBytes,
    checksumSha256: backup.taskId,
    partsTotal: Math.max(1, progress.partsTotal),
    complete: success,
  };
  if (backup.retention) input.retention = backup.retention;
  return input;
}

export interface ManualRegistrationEffects {
  // The queue's `registerBackup` with the API bound.
  registerBackup(storage: Storage, input: RegistrationInput): Promise<string>;
  localStorage(): Storage | null;
  recordFailureReport(code: FailureCode, group: FailureGroup): unknown;
  // The dashboard's immediate addition; the reload that follows replaces it.
  addToDashboard(files: number, bytes: number): void;
  reloadDashboard(): void;
  dispatch(name: string, detail?: unknown): void;
}

// Runs made of the stand-in events outside the desktop shell.
const UNREGISTERED_TASK = /^(mock-|test-task-)/;

export function manualRegistrationDue(state: ManualBackupState): boolean {
  return state.lastResult !== null && state.progress !== null && state.backupName !== null;
}

export type ManualRegistrationOutcome = 'not-due' | 'kept' | 'skipped' | 'registered' | 'failed';

// `reset` comes before the first wait, so the root may call this from every state change without
// registering a run twice. 'kept': a failed run that uploaded nothing keeps its message.
export async function registerManualBackup(
  state: ManualBackupState,
  controller: Pick<FileBackupController, 'reset' | 'reportError'>,
  effects: ManualRegistrationEffects,
): Promise<ManualRegistrationOutcome> {
  const { lastResult: result, progress, backupName, generation } = state;
  if (!result || !progress || backupName === null) return 'not-due';
  if (!result.success && !hasUploadedSomething(progress)) return 'kept';
  controller.reset();
  if (UNREGISTERED_TASK.test(result.taskId)) return 'skipped';

  const ossKey = backupObjectPrefix(state.prefix ?? '', backupName);
  const uploaded = { backupName, ossKey, taskId: result.taskId, retention: state.retention };
  const input = fileBackupRegistration(uploaded, progress, result.success);
  try {
    const storage = effects.localStorage();
    if (!storage) throw new Error(NO_STORAGE_MESSAGE);
    await effects.registerBackup(storage, input);
  } catch (failure) {
    const reason = errorText(failure);
    const message = reason ? `${REGISTRATION_FAILED_MESSAGE}：${reason}` : REGISTRATION_FAILED_MESSAGE;
    controller.reportError(message, generation);
    effects.recordFailureReport('registration_failed', state.retention ?? 'client');
    return 'failed';
  }
  effects.addToDashboard(
    result.success ? progress.filesTotal : progress.filesCompleted,
    result.success ? progress.totalBytes : progress.uploadedBytes,
  );
  effects.dispatch(BACKUP_RECORDS_CHANGED);
  effects.reloadDashboard();
  if (!result.success) {
    const { filesCompleted, filesTotal } = progress;
    controller.reportError(result.error || `部分文件上传失败（已完成 ${filesCompleted}/${filesTotal} 个文件）`, generation);
  }
  return 'registered';
}
