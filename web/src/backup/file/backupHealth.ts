// What the shell says of the file backups beside its "all is well" marks (the sidebar's status
// box, the overview's badge, the upload toast): nothing may read as well while uploads fail.
import { UPLOAD_FAILING_RETRYING, uploadTrouble } from './backupProgress';
import type { ManualBackupState } from './fileBackupController';
import { BACKUP_CANCELLED_TEXT } from './fileBackupOutcome';
import { RECORD_NOT_WRITTEN, REGISTRATION_FAILED_MESSAGE } from './manualRegistration';
import type { ScheduledRunEnd } from './scheduledFileBackupRunner';

export const LAST_BACKUP_FAILED = '最近一次备份未成功';
export const RECORD_WAITING = '备份记录等待登记';

// The end of the last scheduled run, and the manual state it came after: the generation then, or
// null when a manual run was going on (that run ends later and speaks for itself).
export interface ScheduledRunStatus {
  end: ScheduledRunEnd;
  after: number | null;
}

export function scheduledRunStatus(end: ScheduledRunEnd, manual: ManualBackupState): ScheduledRunStatus {
  // An automatic retry has no backup name; it is not a run of the user's that could stand over it.
  const manualRunning = manual.isRunning && manual.backupName !== null;
  return { end, after: manualRunning ? null : manual.generation };
}

// Read as a manual run's end would be.
function scheduledAlert({ error, recordWaiting }: ScheduledRunEnd): string | null {
  if (error !== null && error !== BACKUP_CANCELLED_TEXT) return LAST_BACKUP_FAILED;
  return recordWaiting ? RECORD_WAITING : null;
}

// Null while all is well; a cancel the user asked for is no failure, but a record it could not
// write is. The later of the last manual and the last scheduled run decides.
export function backupAlert(state: ManualBackupState, scheduled: ScheduledRunStatus | null = null): string | null {
  const { error } = state;
  const latest = scheduled !== null && scheduled.after === state.generation ? scheduled.end : null;
  if (state.isRunning) {
    const trouble = uploadTrouble(state.progress) ?? (error ? UPLOAD_FAILING_RETRYING : null);
    return trouble ?? (latest ? scheduledAlert(latest) : null);
  }
  if (latest) return scheduledAlert(latest);
  if (error === null) return null;
  if (error.startsWith(BACKUP_CANCELLED_TEXT)) return error.includes(RECORD_NOT_WRITTEN) ? RECORD_WAITING : null;
  return error.startsWith(REGISTRATION_FAILED_MESSAGE) ? RECORD_WAITING : LAST_BACKUP_FAILED;
}
