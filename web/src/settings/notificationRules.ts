// How the notification panel reads what is typed, and what it refuses to save.
import { webhookUrlProblem, type ConnectionCheck } from '../alerts/webhookUrl';
import type { NotificationConfig } from './notificationConfig';

export const MAX_EMAIL_RECIPIENTS = 5;

// The form an input of type "email" accepts, with at least one dot in the domain.
const MAIL_ADDRESS =
  /^[A-Za-z0-9.!#$%&'*+/=?^_`{|}~-]+@[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?(?:\.[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?)+$/;
const MAX_ADDRESS_LENGTH = 254;

// Chinese input methods type the full-width comma, so both separate entries.
export function parseList(text: string): string[] {
  return text
    .split(/[,，]/)
    .map((piece) => piece.trim())
    .filter((piece) => piece !== '');
}

export function joinList(list: readonly string[]): string {
  return list.join(', ');
}

export function isMailAddress(text: string): boolean {
  return text.length <= MAX_ADDRESS_LENGTH && MAIL_ADDRESS.test(text);
}

// Why the recipients cannot be used, or null.
export function recipientsProblem(recipients: readonly string[]): string | null {
  if (recipients.length > MAX_EMAIL_RECIPIENTS) return `最多填写 ${MAX_EMAIL_RECIPIENTS} 个收件人邮箱`;
  const bad = recipients.find((address) => !isMailAddress(address));
  return bad === undefined ? null : `邮箱地址格式不正确：${bad}`;
}

// The text's leading decimal integer; no integer, or 0, gives 1.
export function thresholdFromText(text: string): number {
  const value = Number.parseInt(text, 10);
  return Number.isNaN(value) || value === 0 ? 1 : value;
}

// Why the settings cannot be saved as they are, or null. Only what is switched on is checked,
// so a half-typed address of a switched-off channel never blocks a save.
export function notificationConfigProblem(config: NotificationConfig, admits?: ConnectionCheck): string | null {
  if (config.emailEnabled) {
    const problem = recipientsProblem(config.emailRecipients);
    if (problem) return problem;
  }
  const webhook = config.webhookUrl ?? '';
  if (config.webhookEnabled && webhook.trim() !== '') return webhookUrlProblem(webhook, admits);
  return null;
}
