// Passes one backup failure on to the channels the user switched on.
import { notify } from '../api/operations';
import type { NotificationConfig } from '../settings/notificationConfig';
import { MAX_EMAIL_RECIPIENTS, isMailAddress } from '../settings/notificationRules';
import { webhookUrlProblem, type ConnectionCheck } from './webhookUrl';

export interface FailureContext {
  taskId: string;
  failedAt: string;
  consecutiveFailures: number;
}

export interface NotificationDeps {
  sendMail(report: Record<string, unknown>): Promise<unknown>;
  fetch(url: string, init: RequestInit): Promise<unknown>;
  admits?: ConnectionCheck;
  now(): Date;
}

export function defaultNotificationDeps(): NotificationDeps {
  return {
    sendMail: (report) => notify.backupFailure(report),
    fetch: (url, init) => window.fetch(url, init),
    now: () => new Date(),
  };
}

// Settings saved before addresses were checked may hold more or malformed ones.
export function mailRecipients(list: readonly string[]): string[] {
  return list.filter(isMailAddress).slice(0, MAX_EMAIL_RECIPIENTS);
}

export function webhookRequest(config: NotificationConfig, body: Record<string, unknown>): RequestInit {
  const method = (config.webhookMethod?.trim() || 'POST').toUpperCase();
  const headers: Record<string, string> = { 'Content-Type': 'application/json', ...config.webhookHeaders };
  // fetch refuses a body on GET and HEAD.
  const bodyless = method === 'GET' || method === 'HEAD';
  return { method, headers, ...(bodyless ? {} : { body: JSON.stringify(body) }) };
}

// Each channel fails on its own; failures go to the console and nothing is retried.
export async function sendFailureNotifications(
  error: string,
  config: NotificationConfig,
  context: FailureContext,
  deps: NotificationDeps = defaultNotificationDeps(),
): Promise<void> {
  const recipients = mailRecipients(config.emailRecipients);
  if (config.emailEnabled && recipients.length > 0) {
    try {
      await deps.sendMail({ recipients, error, ...context });
    } catch (failure) {
      console.error('Failed to send backup-failure email:', failure);
    }
  }

  if (config.smsEnabled && config.smsWebhook && config.smsRecipients.length > 0) {
    console.info('[Future] Send SMS notification:', config.smsWebhook, config.smsRecipients, error);
  }

  const url = config.webhookUrl ?? '';
  if (config.webhookEnabled && url.trim() !== '') {
    const problem = webhookUrlProblem(url, deps.admits);
    if (problem) {
      console.error('Failed to send webhook notification:', problem);
      return;
    }
    const body = {
      type: 'backup_failure',
      error,
      taskId: context.taskId,
      timestamp: context.failedAt || deps.now().toISOString(),
    };
    try {
      await deps.fetch(url.trim(), webhookRequest(config, body));
    } catch (failure) {
      console.error('Failed to send webhook notification:', failure);
    }
  }
}
