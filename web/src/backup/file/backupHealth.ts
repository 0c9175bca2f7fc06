// What the shell says of the file backups beside its "all is well" marks (the sidebar's status
// box, the overview's badge, the upload toast): nothing may read as well while uploads fail.
import { UPLOAD_FAILING_RETRYING, uploadTrouble } from '../shared/backupProgress';
import type { ManualBackupState } from './fileBackupController';
import { BACKUP_CANCELLED_TEXT } from './fileBackupOutcome';
import { RECORD_NOT_WRITTEN, REGISTRATION_FAILED_MESSAGE } from './manualRegistration';

export const LAST_BACKUP_FAILED = '最近一次备份未成功';
export const RECORD_WAITING = '备份记录等待登记';

// Null while all is well; a cancel the user asked for is no failure, but a record it could not
// write is.
export function backupAlert(state: ManualBackupState): string | null {
  const { error } = state;
  if (state.isRunning) return uploadTrouble(state.progress) ?? (error ? UPLOAD_FAILING_RETRYING : null);
  if (error === null) return null;
  if (error.startsWith(BACKUP_CANCELLED_TEXT)) return error.includes(RECORD_NOT_WRITTEN) ? RECORD_WAITING : null;
  return error.startsWith(REGISTRATION_FAILED_MESSAGE) ? RECORD_WAITING : LAST_BACKUP_FAILED;
}
