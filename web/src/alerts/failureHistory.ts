// The alerts of failed native backups that the page has seen, newest first.
import { asPayloadRecord, payloadText } from '../lib/payload';
import { FAILURE_HISTORY_KEY, LAST_BACKUP_SUCCESS_KEY } from '../lib/storageKeys';

export interface FailureAlert {
  taskId: string;
  error: string;
  // Local time in RFC 3339 form, as the native side sent it.
  timestamp: string;
  isScheduled: boolean;
}

export const MAX_FAILURE_HISTORY = 50;

// Null when the payload is no record.
export function readFailureAlert(payload: unknown): FailureAlert | null {
  const record = asPayloadRecord(payload);
  if (!record) return null;
  return {
    taskId: payloadText(record, 'taskId'),
    error: payloadText(record, 'error'),
    timestamp: payloadText(record, 'timestamp'),
    isScheduled: (record.isScheduled ?? record.is_scheduled) === true,
  };
}

export function withAlert(history: readonly FailureAlert[], alert: FailureAlert): FailureAlert[] {
  return [alert, ...history].slice(0, MAX_FAILURE_HISTORY);
}

export function loadFailureHistory(storage: Storage): FailureAlert[] {
  try {
    const parsed: unknown = JSON.parse(storage.getItem(FAILURE_HISTORY_KEY) ?? '[]');
    if (!Array.isArray(parsed)) return [];
    return parsed.map(readFailureAlert).filter((alert): alert is FailureAlert => alert !== null);
  } catch (error) {
    console.error('Failed to load failure history:', error);
    return [];
  }
}

export function saveFailureHistory(storage: Storage, history: readonly FailureAlert[]): void {
  try {
    storage.setItem(FAILURE_HISTORY_KEY, JSON.stringify(history));
  } catch (error) {
    console.error('Failed to persist failure history:', error);
  }
}

export function loadLastSuccess(storage: Storage): number | null {
  const time = Date.parse(storage.getItem(LAST_BACKUP_SUCCESS_KEY) ?? '');
  return Number.isNaN(time) ? null : time;
}

export function saveLastSuccess(storage: Storage, time: Date): void {
  try {
    storage.setItem(LAST_BACKUP_SUCCESS_KEY, time.toISOString());
  } catch (error) {
    console.error('Failed to persist last backup success:', error);
  }
}

// The failures since the last successful backup: the newest entries down to the first one that
// happened at or before it. An entry whose time cannot be read counts as a failure.
export function countConsecutiveFailures(history: readonly FailureAlert[], lastSuccess: number | null): number {
  if (lastSuccess === null) return history.length;
  const older = history.findIndex((alert) => {
    const time = Date.parse(alert.timestamp);
    return !Number.isNaN(time) && time <= lastSuccess;
  });
  return older === -1 ? history.length : older;
}
