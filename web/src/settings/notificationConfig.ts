// The failure-notification settings of this computer's page, kept in local storage.
import { notify } from '../api/operations';
import { NOTIFICATION_CONFIG_KEY } from '../lib/storageKeys';
import { NOTIFICATION_CONFIG_CHANGED, dispatchWindowEvent } from '../lib/windowEvents';

export interface NotificationConfig {
  emailEnabled: boolean;
  emailRecipients: string[];
  smsEnabled: boolean;
  smsWebhook?: string;
  smsRecipients: string[];
  webhookEnabled: boolean;
  webhookUrl?: string;
  webhookMethod?: string;
  webhookHeaders?: Record<string, string>;
  notifyOnEveryFailure: boolean;
  notifyAfterConsecutiveFailures: number;
  quietHoursEnabled: boolean;
  quietHoursStart?: string;
  quietHoursEnd?: string;
  // Keys of other versions are carried along and written back unchanged.
  [key: string]: unknown;
}

export const DEFAULT_NOTIFICATION_CONFIG: Readonly<NotificationConfig> = Object.freeze({
  emailEnabled: false,
  emailRecipients: [],
  smsEnabled: false,
  smsRecipients: [],
  webhookEnabled: false,
  notifyOnEveryFailure: true,
  notifyAfterConsecutiveFailures: 1,
  quietHoursEnabled: false,
});

type Check = (value: unknown) => boolean;

const isBoolean: Check = (v) => typeof v === 'boolean';
const isText: Check = (v) => typeof v === 'string';
const isInteger: Check = (v) => typeof v === 'number' && Number.isInteger(v);
const isTextList: Check = (v) => Array.isArray(v) && v.every((item) => typeof item === 'string');
const isHeaderSet: Check = (v) =>
  v !== null && typeof v === 'object' && !Array.isArray(v) && Object.values(v).every((item) => typeof item === 'string');

// A stored key of the wrong type is read as absent, so a hand-edited record cannot break the alerts.
const KNOWN_KEYS: Record<string, Check> = {
  emailEnabled: isBoolean,
  emailRecipients: isTextList,
  smsEnabled: isBoolean,
  smsWebhook: isText,
  smsRecipients: isTextList,
  webhookEnabled: isBoolean,
  webhookUrl: isText,
  webhookMethod: isText,
  webhookHeaders: isHeaderSet,
  notifyOnEveryFailure: isBoolean,
  notifyAfterConsecutiveFailures: isInteger,
  quietHoursEnabled: isBoolean,
  quietHoursStart: isText,
  quietHoursEnd: isText,
};

// The defaults with the stored keys laid over them, one level deep.
export function normalizeNotificationConfig(stored: unknown): NotificationConfig {
  const config: NotificationConfig = { ...DEFAULT_NOTIFICATION_CONFIG, emailRecipients: [], smsRecipients: [] };
  if (stored === null || typeof stored !== 'object' || Array.isArray(stored)) return config;
  for (const [key, value] of Object.entries(stored)) {
    const check = KNOWN_KEYS[key];
    if (!check || check(value)) config[key] = value;
  }
  return config;
}

export function loadNotificationConfig(): NotificationConfig {
  try {
    const text = localStorage.getItem(NOTIFICATION_CONFIG_KEY);
    return normalizeNotificationConfig(text === null ? null : JSON.parse(text));
  } catch (error) {
    console.error('Failed to load notification config:', error);
    return normalizeNotificationConfig(null);
  }
}

// False when the record could not be written; then nothing is announced.
export function saveNotificationConfig(config: NotificationConfig): boolean {
  try {
    localStorage.setItem(NOTIFICATION_CONFIG_KEY, JSON.stringify(config));
  } catch (error) {
    console.error('Failed to save notification config:', error);
    return false;
  }
  dispatchWindowEvent(NOTIFICATION_CONFIG_CHANGED, config);
  return true;
}

// Resolves once the service accepted the mail; a refusal rejects with its ApiError.
export async function sendTestMail(recipients: string[]): Promise<void> {
  await notify.backupFailure({ recipients, error: '测试邮件', test: true });
}
