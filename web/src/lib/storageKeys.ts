// Every key the page keeps in the web view's local and session storage.

export const TOKEN_KEY = 'token';
export const PHONE_KEY = 'phone';
export const JUST_REGISTERED_KEY = 'justRegistered';
export const BACKUP_CONFIG_KEY = 'backup-config';
export const NOTIFICATION_CONFIG_KEY = 'notification-config';
export const DEFAULT_STORAGE_PATH_KEY = 'default-storage-path';
export const FAILURE_HISTORY_KEY = 'backup-failure-history';
// When a backup last succeeded, so failures before it no longer count as consecutive.
export const LAST_BACKUP_SUCCESS_KEY = 'backup-last-success';
export const MONITOR_FAILURES_PREFIX = 'backup-monitor-failures:';
export const MONITOR_SCHEDULE_PREFIX = 'backup-monitor-schedule:';
export const REGISTRATION_QUEUE_KEY = 'veltrin:backup-registration-queue';
export const ACCOUNT_PHONES_PREFIX = 'veltrin:account-phones:';
export const DEVICE_OWNER_PREFIX = 'veltrin:device-owner:';
export const LEGACY_DEVICE_PREFIX = 'veltrin:legacy-device:';
// Session storage: the second-factor session of every guarded operation, not only deletions.
export const CHALLENGE_SESSION_KEY = 'delete-challenge-session';

// The account's phone numbers, by user id.
export function accountPhonesKey(userId: string): string {
  return ACCOUNT_PHONES_PREFIX + userId;
}

// The phone that last used a device id.
export function deviceOwnerKey(deviceId: string): string {
  return DEVICE_OWNER_PREFIX + deviceId;
}

// The device that owns a phone's storage area of the older per-phone layout.
export function legacyDeviceKey(phone: string): string {
  return LEGACY_DEVICE_PREFIX + phone;
}

// Failure reports not yet sent, per phone and device ("legacy" when the token names no device).
export function monitorFailuresKey(phone: string | null | undefined, deviceId: string | null | undefined): string {
  return `${MONITOR_FAILURES_PREFIX}${encodeURIComponent(phone ?? '')}:${encodeURIComponent(deviceId || 'legacy')}`;
}

// The next expected run of one source: its retention group and the JSON text of its settings.
export function monitorScheduleKey(group: string, settingsJson: string): string {
  return `${MONITOR_SCHEDULE_PREFIX}${group}:${settingsJson}`;
}

export interface QueueOwner {
  userId?: string | null;
  phone?: string | null;
  deviceId?: string | null;
}

// The registration queue of a login: by user id, else by phone, else the shared base key.
export function registrationQueueKey({ userId, phone, deviceId }: QueueOwner): string {
  const trimmedPhone = phone?.trim() ?? '';
  let key: string;
  if (userId) key = `${REGISTRATION_QUEUE_KEY}:user:${encodeURIComponent(userId)}`;
  else if (trimmedPhone) key = `${REGISTRATION_QUEUE_KEY}:${encodeURIComponent(trimmedPhone)}`;
  else return REGISTRATION_QUEUE_KEY;
  return deviceId ? `${key}:${encodeURIComponent(deviceId)}` : key;
}

// The stored session token; an empty value is no session.
export function readToken(): string | null {
  return localStorage.getItem(TOKEN_KEY) || null;
}

// The stored login phone, as stored.
export function readPhone(): string | null {
  return localStorage.getItem(PHONE_KEY);
}
