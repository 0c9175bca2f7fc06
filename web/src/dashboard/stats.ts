import { backup, type BackupRecord } from '../api/operations';
import { parseServerTime } from '../lib/format';
import { loadFailureText } from '../lib/listState';

export interface DashboardStats {
  totalFiles: number;
  totalSize: number;
  lastBackupTime: Date | null;
  taskCount: number;
}

export const EMPTY_STATS: DashboardStats = Object.freeze({
  totalFiles: 0,
  totalSize: 0,
  lastBackupTime: null,
  taskCount: 0,
});

// 10 GiB, until the account profile says otherwise.
export const DEFAULT_STORAGE_LIMIT = 10737418240;

// The profile's limit, or null to keep the default. 0 is a real answer (no space granted, every
// upload refused as full); a value that is no usable number would show "NaN%".
export function profileStorageLimit(value: unknown): number | null {
  return typeof value === 'number' && Number.isFinite(value) && value >= 0 ? value : null;
}

function count(value: unknown): number {
  return typeof value === 'number' && Number.isFinite(value) ? value : 0;
}

// Only completed backups count; a record without a readable time adds nothing to the latest one.
export function computeDashboardStats(items: BackupRecord[]): DashboardStats {
  const completed = items.filter((item) => item.status === 'completed');
  let lastBackupTime: Date | null = null;
  for (const item of completed) {
    const time = parseServerTime(item.completedAt || item.createdAt);
    if (time && (!lastBackupTime || time > lastBackupTime)) lastBackupTime = time;
  }
  return {
    totalFiles: completed.reduce((sum, item) => sum + count(item.partsTotal), 0),
    totalSize: completed.reduce((sum, item) => sum + count(item.fileSize), 0),
    lastBackupTime,
    taskCount: completed.length,
  };
}

export const STATS_FAILED = '备份概况加载失败';

export interface StatsRefresh {
  stats: DashboardStats;
  // Set when the list could not be read; `stats` are then the current ones.
  failure: string | null;
}

// The figures of the latest 50 backups; a failure keeps the current ones and says why.
export async function refreshDashboardStats(current: DashboardStats): Promise<StatsRefresh> {
  try {
    const reply = await backup.list(1, 50);
    return { stats: computeDashboardStats(Array.isArray(reply?.items) ? reply.items : []), failure: null };
  } catch (failure) {
    return { stats: current, failure: loadFailureText(STATS_FAILED, failure) };
  }
}

// Shown at once after a manual backup was registered; the next reload replaces it.
export function addImmediate(
  stats: DashboardStats,
  files: number,
  bytes: number,
  now: Date = new Date(),
): DashboardStats {
  return {
    totalFiles: stats.totalFiles + files,
    totalSize: stats.totalSize + bytes,
    lastBackupTime: now,
    taskCount: stats.taskCount + 1,
  };
}
