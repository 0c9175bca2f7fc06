// The figures and short texts of the file-backup page, worked out from the profile and settings.
import type { UserProfile } from '../../api/operations';
import { DEFAULT_STORAGE_LIMIT } from '../../dashboard/stats';
import { SCHEDULE_FREQUENCIES, type BackupConfig } from './backupConfig';

export interface StorageUsage {
  used: number;
  limit: number;
  reserved: number;
  // 0 to 100.
  percent: number;
}

function bytes(value: unknown): number {
  return typeof value === 'number' && Number.isFinite(value) && value > 0 ? value : 0;
}

// Until the profile arrives the limit is 10 GiB. Reserved space counts as used: it is held for
// uploads that may still finish.
export function storageUsage(profile: Pick<UserProfile, 'storageLimit' | 'storageUsed' | 'storageReserved'> | null): StorageUsage {
  const limit = profile ? bytes(profile.storageLimit) : DEFAULT_STORAGE_LIMIT;
  const reserved = bytes(profile?.storageReserved);
  const used = bytes(profile?.storageUsed) + reserved;
  const percent = limit > 0 ? Math.min((used / limit) * 100, 100) : 0;
  return { used, limit, reserved, percent };
}

export function twoDigits(value: number): string {
  return String(value).padStart(2, '0');
}

export function frequencyLabel(freq: BackupConfig['scheduleFreq']): string {
  return SCHEDULE_FREQUENCIES.find((entry) => entry.value === freq)?.label ?? '';
}

export function scheduleSummary(config: BackupConfig): string {
  if (config.scheduleFreq === 'interval') return `每 ${config.intervalMinutes} 分钟自动备份`;
  return `${frequencyLabel(config.scheduleFreq)} ${twoDigits(config.scheduleHour)}:${twoDigits(config.scheduleMinute)} 自动备份`;
}

// What a number field holds as a number; the settings' normalising turns 0 into the default.
export function numberEntry(text: string): number {
  const n = Number(text.trim());
  return Number.isFinite(n) ? Math.trunc(n) : 0;
}

// What a number field saves while it is still being typed in: a whole number within its range,
// which the settings keep as it is. An emptied or out-of-range text is only settled when the field
// is left, so erasing "10" to type "5" never passes through the default.
export function typedNumber(text: string, min: number, max: number): number | null {
  if (text.trim() === '') return null;
  const n = Number(text.trim());
  return Number.isInteger(n) && n >= min && n <= max ? n : null;
}

// A folder that is already listed (the same text) is not added again; names are kept as chosen,
// blanks included, since a folder's name may end in one.
export function withFolder(folders: readonly string[], chosen: string | null | undefined): string[] | null {
  if (!chosen || chosen.trim() === '' || folders.includes(chosen)) return null;
  return [...folders, chosen];
}
