// The user's file-backup settings: one record in local storage, normalised on every load and save.
// The native scheduler keeps the schedule in memory only, so the page hands it over after changes.
import { invokeBackupCommand } from '../../api/native';
import { isDesktopShell } from '../../desktop/framework';
import { BACKUP_CONFIG_KEY } from '../../lib/storageKeys';
import { BACKUP_CONFIG_CHANGED, dispatchWindowEvent } from '../../lib/windowEvents';

export type ScheduleFreq = 'daily' | 'weekly' | 'monthly' | 'interval';

export interface BackupConfig {
  sourceFolders: string[];
  retentionCount: number;
  scheduleEnabled: boolean;
  scheduleFreq: ScheduleFreq;
  scheduleHour: number;
  scheduleMinute: number;
  intervalMinutes: number;
  [k: string]: unknown;
}

// What `update_backup_schedule` takes: the schedule without the retention count.
export interface BackupScheduleInput {
  sourceFolders: string[];
  scheduleEnabled: boolean;
  scheduleFreq: ScheduleFreq;
  scheduleHour: number;
  scheduleMinute: number;
  intervalMinutes: number;
}

// In display order.
export const SCHEDULE_FREQUENCIES: readonly { value: ScheduleFreq; label: string }[] = Object.freeze([
  { value: 'daily', label: '每日' },
  { value: 'weekly', label: '每周' },
  { value: 'monthly', label: '每月' },
  { value: 'interval', label: '间隔' },
]);

export const DEFAULT_BACKUP_CONFIG: Readonly<BackupConfig> = Object.freeze({
  sourceFolders: [],
  retentionCount: 10,
  scheduleEnabled: false,
  scheduleFreq: 'daily',
  scheduleHour: 0,
  scheduleMinute: 0,
  intervalMinutes: 60,
});

// 0 and non-numbers take the default (a retention count of 0 would keep nothing).
function limited(value: unknown, fallback: number, min: number, max: number): number {
  const n = Number(value);
  const chosen = n === 0 || Number.isNaN(n) ? fallback : n;
  return Math.min(Math.max(chosen, min), max);
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

// Keys the page does not know stay in the record unchanged.
export function normalizeBackupConfig(value: unknown): BackupConfig {
  const record: Record<string, unknown> = { ...DEFAULT_BACKUP_CONFIG, ...(isRecord(value) ? value : {}) };
  const folders = record.sourceFolders;
  return {
    ...record,
    // A non-text entry would make the native side refuse the whole schedule.
    sourceFolders: Array.isArray(folders) ? folders.filter((f): f is string => typeof f === 'string') : [],
    retentionCount: Math.trunc(limited(record.retentionCount, 10, 1, 100)),
    scheduleEnabled: record.scheduleEnabled as boolean,
    scheduleFreq: record.scheduleFreq as ScheduleFreq,
    scheduleHour: limited(record.scheduleHour, 0, 0, 23),
    scheduleMinute: limited(record.scheduleMinute, 0, 0, 59),
    intervalMinutes: limited(record.intervalMinutes, 60, 1, 1440),
  };
}

export function loadBackupConfig(): BackupConfig {
  let stored: unknown = null;
  try {
    const text = localStorage.getItem(BACKUP_CONFIG_KEY);
    if (text !== null) stored = JSON.parse(text);
  } catch {
    // Unreadable text: the defaults, and the next save overwrites it.
  }
  return normalizeBackupConfig(stored);
}

export function backupScheduleInput(record: BackupConfig): BackupScheduleInput {
  return {
    sourceFolders: record.sourceFolders,
    scheduleEnabled: record.scheduleEnabled,
    scheduleFreq: record.scheduleFreq,
    scheduleHour: record.scheduleHour,
    scheduleMinute: record.scheduleMinute,
    intervalMinutes: record.intervalMinutes,
  };
}

// A refusal only warns: the heartbeat's comparison then reports the schedule as out of sync.
export async function syncBackupSchedule(record: BackupConfig): Promise<void> {
  if (!isDesktopShell) return;
  try {
    await invokeBackupCommand('update_backup_schedule', { input: backupScheduleInput(record) });
  } catch (failure) {
    console.warn('update_backup_schedule failed', failure);
  }
}

export function saveBackupConfig(record: Partial<BackupConfig>): BackupConfig {
  const normalized = normalizeBackupConfig(record);
  localStorage.setItem(BACKUP_CONFIG_KEY, JSON.stringify(normalized));
  dispatchWindowEvent(BACKUP_CONFIG_CHANGED, normalized);
  void syncBackupSchedule(normalized);
  return normalized;
}

// The same day of the month, or the month's last day when it is shorter.
function addMonth(date: Date): Date {
  const next = new Date(date);
  next.setDate(1);
  next.setMonth(next.getMonth() + 1);
  const lastDay = new Date(next.getFullYear(), next.getMonth() + 1, 0).getDate();
  next.setDate(Math.min(date.getDate(), lastDay));
  return next;
}

function addDays(date: Date, days: number): Date {
  const next = new Date(date);
  next.setDate(next.getDate() + days);
  return next;
}

// The page's own forecast, in local time. The schedule has no weekday or day of its own, so a
// weekly or monthly run falls on today's weekday or day of the month.
export function nextScheduledRun(record: BackupConfig, now: Date = new Date()): Date | null {
  if (!record.scheduleEnabled || record.sourceFolders.length === 0) return null;
  if (record.scheduleFreq === 'interval') return new Date(now.getTime() + record.intervalMinutes * 60_000);
  const today = new Date(now);
  today.setHours(record.scheduleHour, record.scheduleMinute, 0, 0);
  if (today > now) return today;
  if (record.scheduleFreq === 'weekly') return addDays(today, 7);
  if (record.scheduleFreq === 'monthly') return addMonth(today);
  return addDays(today, 1);
}
