// Events the page dispatches on its own window.

export const AUTH_EXPIRED = 'auth-expired';
export const BACKUP_RECORDS_CHANGED = 'backup-records-changed';
export const BACKUP_CONFIG_CHANGED = 'backup-config-changed';
export const BACKUP_LISTENER_HEALTH_CHANGED = 'backup-listener-health-changed';
export const BACKUP_RUNTIME_FAILED = 'backup-runtime-failed';
export const BACKUP_POLICY_SYNC = 'backup-policy-sync';
export const SCHEDULED_BACKUP_STARTED = 'scheduled-backup-started';
export const SCHEDULED_BACKUP_COMPLETE = 'scheduled-backup-complete';
export const SCHEDULED_BACKUP_ERROR = 'scheduled-backup-error';
// A failure alert of the page's own, read as the native "backup-failure-alert" is.
export const PAGE_FAILURE_ALERT = 'page-failure-alert';
export const NOTIFICATION_CONFIG_CHANGED = 'notification-config-changed';
export const DEFAULT_STORAGE_PATH_CHANGED = 'default-storage-path-changed';
// Stand-ins for the native progress events when the page runs in an ordinary browser.
export const MOCK_BACKUP_PROGRESS = 'mock-backup-progress';
export const MOCK_BACKUP_COMPLETE = 'mock-backup-complete';
export const MOCK_DOWNLOAD_PROGRESS = 'mock-download-progress';
export const MOCK_DOWNLOAD_COMPLETE = 'mock-download-complete';

// Without a detail the event is a plain Event; with one it is a CustomEvent carrying it.
export function dispatchWindowEvent(name: string, detail?: unknown): void {
  window.dispatchEvent(detail === undefined ? new Event(name) : new CustomEvent(name, { detail }));
}
