// A finished manual file backup exists for the user only once the service has a record of it. The
// page root runs this whenever the controller holds a result, a progress and a backup name.
import { errorText } from '../../api/client';
import { backupObjectPrefix } from '../../lib/format';
import { BACKUP_RECORDS_CHANGED } from '../../lib/windowEvents';
import { hasUploadedSomething, recordedBytes, type BackupProgressView } from './backupProgress';
import type { FailureCode, FailureGroup } from '../../duties/failureReports';
import type { BackupCompletion, FileBackupController, ManualBackupState } from './fileBackupController';
import { BACKUP_CANCELLED_TEXT, cancelledMessage, fileBackupRegistration } from './fileBackupOutcome';
import type { RegistrationInput } from '../../duties/registrationQueue';
import { NO_STORAGE_MESSAGE } from './scheduledFileBackupRunner';

export const REGISTRATION_FAILED_MESSAGE = '备份已上传，但服务端记录写入失败';
export const RECORD_NOT_WRITTEN = '的备份记录未能写入服务端，将自动重试';

// What the user is told when a run that went partly up did not go through.
export function partialRunMessage(error: string | undefined, progress: BackupProgressView): string {
  if (error === BACKUP_CANCELLED_TEXT) return cancelledMessage(progress);
  return error || `部分文件上传失败（已完成 ${progress.filesCompleted}/${progress.filesTotal} 个文件）`;
}

// A record that could not be written claims no more than what went up.
export function registrationFailedMessage(
  result: Pick<BackupCompletion, 'success' | 'error'>,
  progress: BackupProgressView,
  reason: string,
): string {
  if (result.success) return reason ? `${REGISTRATION_FAILED_MESSAGE}：${reason}` : REGISTRATION_FAILED_MESSAGE;
  const unwritten = `已上传的 ${progress.filesCompleted} 个文件${RECORD_NOT_WRITTEN}`;
  return `${partialRunMessage(result.error, progress)}；${unwritten}${reason ? `：${reason}` : ''}`;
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
    controller.reportError(registrationFailedMessage(result, progress, errorText(failure)), generation);
    effects.recordFailureReport('registration_failed', state.retention ?? 'client');
    return 'failed';
  }
  effects.addToDashboard(
    result.success ? progress.filesTotal : progress.filesCompleted,
    recordedBytes(progress, result.success),
  );
  effects.dispatch(BACKUP_RECORDS_CHANGED);
  effects.reloadDashboard();
  if (!result.success) controller.reportError(partialRunMessage(result.error, progress), generation);
  return 'registered';
}
