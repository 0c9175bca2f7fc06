// When each backup source is next expected to run, remembered per source so the forecast the
// service gets stays put between heartbeats instead of moving with every beat.
import { nextScheduledRun, normalizeBackupConfig } from '../backup/file/backupConfig';
import { MONITOR_SCHEDULE_PREFIX, monitorScheduleKey } from '../lib/storageKeys';

// The schedule fields every source has, file or database.
export interface SourceSchedule {
  scheduleEnabled: boolean;
  scheduleFreq: string;
  scheduleHour: number;
  scheduleMinute: number;
  intervalMinutes: number;
}

// What one entry holds: the settings the time was worked out for, and the time.
interface RememberedRun {
  settings: string;
  nextBackupAt: string;
}

const MINUTE_MS = 60_000;
const MAX_INTERVAL_MINUTES = 1_440;
// A forecast that would never move past now falls back to "shortly".
const FALLBACK_DELAY_MS = 60_000;
// Far more periods than any real gap holds; a stored time from long ago starts afresh from now.
const MAX_CATCH_UP_STEPS = 10_000;

// The native timers take an interval of 0 as 1 minute and cap it at a day.
export function intervalMs(minutes: number): number {
  const value = Number(minutes);
  const whole = Number.isFinite(value) && value >= 1 ? value : 1;
  return Math.min(whole, MAX_INTERVAL_MINUTES) * MINUTE_MS;
}

// One entry per source: the settings are in the value, so an edit replaces the entry.
export function nextRunKey(group: string): string {
  return MONITOR_SCHEDULE_PREFIX + group;
}

function forecast(schedule: SourceSchedule, from: Date): Date | null {
  // Every source counts as having a folder here; database sources have none.
  const record = normalizeBackupConfig({ ...schedule, scheduleEnabled: true, sourceFolders: ['.'] });
  return nextScheduledRun(record, from);
}

// The next run from `now`, with nothing remembered.
export function freshRun(schedule: SourceSchedule, now: Date): Date | null {
  if (schedule.scheduleFreq === 'interval') return new Date(now.getTime() + intervalMs(schedule.intervalMinutes));
  return forecast(schedule, now);
}

// A remembered run that has passed: the first run of its rhythm after now.
export function catchUpRun(stored: Date, schedule: SourceSchedule, now: Date): Date {
  const nowMs = now.getTime();
  if (schedule.scheduleFreq === 'interval') {
    const period = intervalMs(schedule.intervalMinutes);
    const steps = Math.max(1, Math.floor((nowMs - stored.getTime()) / period) + 1);
    return new Date(stored.getTime() + steps * period);
  }
  let at = stored;
  for (let step = 0; step < MAX_CATCH_UP_STEPS; step += 1) {
    const next = forecast(schedule, at);
    if (!next || next.getTime() <= at.getTime()) return new Date(nowMs + FALLBACK_DELAY_MS);
    if (next.getTime() > nowMs) return next;
    at = next;
  }
  return freshRun(schedule, now) ?? new Date(nowMs + FALLBACK_DELAY_MS);
}

function parseTime(text: unknown): Date | null {
  if (typeof text !== 'string') return null;
  const time = new Date(text);
  return Number.isNaN(time.getTime()) ? null : time;
}

function readRemembered(storage: Storage, group: string, settings: string): Date | null {
  try {
    const text = storage.getItem(nextRunKey(group));
    if (text !== null) {
      const entry = JSON.parse(text) as Partial<RememberedRun> | null;
      if (entry?.settings === settings) return parseTime(entry.nextBackupAt);
    }
    // Earlier clients kept one entry per settings text.
    return parseTime(storage.getItem(monitorScheduleKey(group, settings)));
  } catch {
    return null;
  }
}

// Entries of the older form for this source: one per settings text it ever had.
function removeOlderEntries(storage: Storage, group: string): void {
  const olderPrefix = `${nextRunKey(group)}:`;
  const older: string[] = [];
  for (let i = 0; i < storage.length; i += 1) {
    const key = storage.key(i);
    if (key?.startsWith(olderPrefix)) older.push(key);
  }
  for (const key of older) storage.removeItem(key);
}

function remember(storage: Storage, group: string, settings: string, at: Date): void {
  try {
    const entry: RememberedRun = { settings, nextBackupAt: at.toISOString() };
    storage.setItem(nextRunKey(group), JSON.stringify(entry));
    removeOlderEntries(storage, group);
  } catch {
    // Without the memory the next beat works the forecast out again.
  }
}

// Null while the schedule is off. Storage failures only cost the memory.
export function nextExpectedRun(
  storage: Storage | null,
  group: string,
  settings: unknown,
  schedule: SourceSchedule,
  now: Date,
): Date | null {
  if (!schedule.scheduleEnabled) return null;
  const settingsText = JSON.stringify(settings) ?? '';
  const stored = storage ? readRemembered(storage, group, settingsText) : null;
  let next: Date | null;
  if (!stored) next = freshRun(schedule, now);
  else if (stored.getTime() > now.getTime()) next = stored;
  else next = catchUpRun(stored, schedule, now);
  if (next && storage) remember(storage, group, settingsText, next);
  return next;
}
