// What the page does with one alert of a failed native backup, and with a backup that succeeded.
import { currentWindow } from '../desktop/framework';
import { loadNotificationConfig } from '../settings/notificationConfig';
import {
  countConsecutiveFailures,
  loadLastSuccess,
  saveFailureHistory,
  saveLastSuccess,
  withAlert,
  type FailureAlert,
} from './failureHistory';
import { shouldNotify } from './notifyDecision';
import { sendFailureNotifications, type FailureContext } from './sendFailureNotifications';

export interface AlertHandlingDeps {
  storage: Storage;
  notify(error: string, context: FailureContext): void;
}

export function defaultAlertHandlingDeps(storage: Storage): AlertHandlingDeps {
  return {
    storage,
    notify: (error, context) => void sendFailureNotifications(error, loadNotificationConfig(), context),
  };
}

// Records the alert and passes it on when the settings ask for it; gives the new history.
export function handleFailureAlert(
  alert: FailureAlert,
  history: readonly FailureAlert[],
  deps: AlertHandlingDeps,
): FailureAlert[] {
  const next = withAlert(history, alert);
  saveFailureHistory(deps.storage, next);
  const config = loadNotificationConfig();
  const consecutiveFailures = countConsecutiveFailures(next, loadLastSuccess(deps.storage));
  if (shouldNotify(config, new Date(Date.parse(alert.timestamp)), consecutiveFailures)) {
    deps.notify(alert.error, { taskId: alert.taskId, failedAt: alert.timestamp, consecutiveFailures });
  }
  return next;
}

// A successful run ends the streak of failures that the threshold counts.
export function handleBackupCompletion(payload: unknown, storage: Storage, now: Date): void {
  const success = payload !== null && typeof payload === 'object' && (payload as { success?: unknown }).success === true;
  if (success) saveLastSuccess(storage, now);
}

export interface WindowControls {
  show(): Promise<unknown>;
  unminimize(): Promise<unknown>;
  setFocus(): Promise<unknown>;
}

// Each step waits for the one before; the first failure ends the sequence.
export async function showMainWindow(controls: WindowControls = currentWindow): Promise<void> {
  try {
    await controls.show();
    await controls.unminimize();
    await controls.setFocus();
  } catch (error) {
    console.error('Failed to show main window:', error);
  }
}
