// A scheduled run that fails on the page's side (its credentials not fetched, the service not
// reached or refusing) has no native task to report it: it is told as the native side tells a
// failed scheduled run, with a system notification and the same alert, which opens the dialog and
// goes out by mail and webhook as the settings say.
import { notifySystem } from '../desktop/framework';
import { dispatchWindowEvent, PAGE_FAILURE_ALERT } from '../lib/windowEvents';
import type { FailureAlert } from './failureHistory';

export const SCHEDULED_FAILURE_TITLE = '自动备份失败';

function twoDigits(n: number): string {
  return String(n).padStart(2, '0');
}

// RFC 3339 in the computer's own time, as the native side stamps its alerts.
export function localTimestamp(date: Date): string {
  const offset = -date.getTimezoneOffset();
  const sign = offset < 0 ? '-' : '+';
  const zone = `${sign}${twoDigits(Math.floor(Math.abs(offset) / 60))}:${twoDigits(Math.abs(offset) % 60)}`;
  const day = `${date.getFullYear()}-${twoDigits(date.getMonth() + 1)}-${twoDigits(date.getDate())}`;
  const time = `${twoDigits(date.getHours())}:${twoDigits(date.getMinutes())}:${twoDigits(date.getSeconds())}`;
  return `${day}T${time}${zone}`;
}

export function scheduledFailureAlert(error: string, taskId: string, now: Date): FailureAlert {
  return { taskId, error, timestamp: localTimestamp(now), isScheduled: true };
}

// Never fails: a notification the desktop refuses is only logged, the alert goes on regardless.
export function raiseScheduledFailure(error: string, taskId: string, now: Date): void {
  notifySystem(SCHEDULED_FAILURE_TITLE, error).catch((failure: unknown) =>
    console.warn('system notification failed', failure),
  );
  dispatchWindowEvent(PAGE_FAILURE_ALERT, scheduledFailureAlert(error, taskId, now));
}
