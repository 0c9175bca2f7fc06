// Whether a failure is passed on to the user's channels.
import type { NotificationConfig } from '../settings/notificationConfig';

const CLOCK_TIME = /^(\d{1,2}):(\d{2})$/;

// Minutes after midnight, or null for a text of another form.
function clockMinutes(text: string | undefined): number | null {
  const parts = CLOCK_TIME.exec((text ?? '').trim());
  return parts ? Number(parts[1]) * 60 + Number(parts[2]) : null;
}

export function inQuietHours(config: NotificationConfig, time: Date): boolean {
  if (config.quietHoursEnabled !== true) return false;
  const start = clockMinutes(config.quietHoursStart);
  const end = clockMinutes(config.quietHoursEnd);
  if (start === null || end === null || Number.isNaN(time.getTime())) return false;
  const t = time.getHours() * 60 + time.getMinutes();
  // A window that ends before it starts runs across midnight; equal bounds give no window.
  return start <= end ? start <= t && t < end : t >= start || t < end;
}

export function notificationThreshold(config: NotificationConfig): number {
  const value = config.notifyAfterConsecutiveFailures;
  return typeof value === 'number' && Number.isFinite(value) ? Math.max(1, Math.trunc(value)) : 1;
}

export function shouldNotify(config: NotificationConfig, failedAt: Date, consecutiveFailures: number): boolean {
  if (inQuietHours(config, failedAt)) return false;
  if (config.notifyOnEveryFailure) return true;
  return consecutiveFailures >= notificationThreshold(config);
}
