// What a file backup run ends with, for the runs the user starts and the automatic retries alike:
// the text of a cancel and the record the registration queue is given.
import { recordedBytes, recordedFileCount, type BackupProgressView } from './backupProgress';
import type { RegistrationInput } from '../../duties/registrationQueue';
import type { BackupRetention } from '../../lib/retentionGroups';

export const BACKUP_CANCELLED_TEXT = '备份已取消';

// A cancel says how far the run got.
export function cancelledMessage(progress: BackupProgressView | null): string {
  if (!progress) return BACKUP_CANCELLED_TEXT;
  return `${BACKUP_CANCELLED_TEXT}（已上传 ${progress.filesCompleted}/${progress.filesTotal} 个文件）`;
}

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
    fileSize: recordedBytes(progress, success),
    checksumSha256: backup.taskId,
    partsTotal: recordedFileCount(progress, success),
    complete: success,
  };
  if (backup.retention) input.retention = backup.retention;
  return input;
}
