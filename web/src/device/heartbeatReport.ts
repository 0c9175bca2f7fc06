// What one heartbeat tells the service: the device, what it is set to back up, how the native
// side is doing and the failure reports not yet delivered. Pure pieces; the run puts them together.
import { asPayloadRecord, payloadNumber, payloadText, type PayloadRecord } from '../lib/payload';
import type { BackupConfig } from '../backup/file/backupConfig';
import type { DbSource } from '../backup/db/dbSources';
import type { FailureReport } from '../duties/failureReports';

export interface HealthTask {
  id: string;
  kind: string;
  status: string;
  progress: number;
  uploadedBytes: number;
}

export interface RuntimeHealth {
  deviceName: string;
  clientVersion: string;
  schedulerOk: boolean;
  tasks: HealthTask[];
}

export interface RuntimeTask {
  id: string;
  kind: string;
  status: string;
  progress: number;
  stalled: boolean;
}

export interface HeartbeatSource {
  label: string;
  group: string;
  enabled: boolean;
  frequency: string;
  hour: number;
  minute: number;
  intervalMinutes: number;
  weekday?: number;
  monthDay?: number;
  nextBackupAt: string | null;
}

export interface HeartbeatReport {
  installationId: string;
  devicePublicKey: string;
  deviceName: string;
  clientVersion: string;
  settings: { retentionCount: number; sources: HeartbeatSource[] };
  runtime: { nativeOk: boolean; schedulerOk: boolean; pendingRegistrations: number; tasks: RuntimeTask[] };
  failures: FailureReport[];
}

export const INITIAL_HEALTH: Readonly<RuntimeHealth> = Object.freeze({
  deviceName: '桌面设备',
  clientVersion: 'unknown',
  schedulerOk: false,
  tasks: [],
});

export const STALLED_AFTER_MS = 1_800_000;
export const MAX_SENT_FAILURES = 100;
const MAX_DEVICE_NAME_CHARS = 128;
const MAX_LABEL_CHARS = 160;

// The schedule keys the page and the native scheduler must agree on.
const SCHEDULE_KEYS = [
  'scheduleEnabled',
  'scheduleFreq',
  'scheduleHour',
  'scheduleMinute',
  'intervalMinutes',
  'sourceFolders',
] as const;

// By characters, so a name is never cut inside one.
export function firstChars(text: string, count: number): string {
  return Array.from(text).slice(0, count).join('');
}

// Null when the answer is no record: the last complete health then stays.
export function readRuntimeHealth(answer: unknown): RuntimeHealth | null {
  const record = asPayloadRecord(answer);
  if (!record) return null;
  const tasks = (Array.isArray(record.tasks) ? record.tasks : [])
    .map(asPayloadRecord)
    .filter((task): task is PayloadRecord => task !== null)
    .map((task) => ({
      id: payloadText(task, 'id'),
      kind: payloadText(task, 'kind'),
      status: payloadText(task, 'status'),
      progress: payloadNumber(task, 'progress'),
      uploadedBytes: payloadNumber(task, 'uploadedBytes'),
    }));
  return {
    deviceName: payloadText(record, 'deviceName', INITIAL_HEALTH.deviceName),
    clientVersion: payloadText(record, 'clientVersion', INITIAL_HEALTH.clientVersion),
    schedulerOk: record.schedulerOk === true || record.scheduler_ok === true,
    tasks,
  };
}

// Null when the native schedule text is no JSON object; folder lists must match in order.
export function scheduleInSync(nativeScheduleText: unknown, config: BackupConfig): boolean | null {
  let native: unknown;
  try {
    native = JSON.parse(String(nativeScheduleText));
  } catch {
    return null;
  }
  const record = asPayloadRecord(native);
  if (!record) return null;
  return SCHEDULE_KEYS.every((key) => JSON.stringify(record[key]) === JSON.stringify(config[key]));
}

// Tracks when each running task last moved, to tell the service which ones stopped moving.
export class TaskMarkers {
  private readonly seen = new Map<string, { marker: string; changedAt: number }>();

  // With `nativeOk` false the tasks are unknown: none is reported and the clocks stay.
  observe(health: RuntimeHealth, nativeOk: boolean, now: number): RuntimeTask[] {
    const tasks = nativeOk ? health.tasks.map((task) => this.entry(task, now)) : [];
    const listed = new Set(health.tasks.map((task) => task.id));
    for (const id of [...this.seen.keys()]) if (!listed.has(id)) this.seen.delete(id);
    return tasks;
  }

  private entry(task: HealthTask, now: number): RuntimeTask {
    const marker = `${task.status}:${String(task.progress)}:${String(task.uploadedBytes)}`;
    let known = this.seen.get(task.id);
    if (!known || known.marker !== marker) {
      known = { marker, changedAt: now };
      this.seen.set(task.id, known);
    }
    return {
      id: task.id,
      kind: task.kind,
      status: task.status,
      progress: task.progress,
      stalled: now - known.changedAt > STALLED_AFTER_MS,
    };
  }
}

export interface SourceInput {
  label: string;
  group: string;
  scheduleEnabled: boolean;
  scheduleFreq: string;
  scheduleHour: number;
  scheduleMinute: number;
  intervalMinutes: number;
  nextBackupAt: Date | null;
}

export function fileSourceLabel(config: BackupConfig): string {
  return `文件来源（${config.sourceFolders.length} 个目录）`;
}

export function databaseSourceLabel(source: Pick<DbSource, 'name' | 'database'>): string {
  return `数据库：${source.name} / ${source.database}`;
}

// The weekday and day of the month only say something when the run is known.
export function heartbeatSource(input: SourceInput): HeartbeatSource {
  const next = input.nextBackupAt;
  return {
    label: firstChars(input.label, MAX_LABEL_CHARS),
    group: input.group,
    enabled: input.scheduleEnabled,
    frequency: input.scheduleFreq,
    hour: input.scheduleHour,
    minute: input.scheduleMinute,
    intervalMinutes: input.intervalMinutes,
    ...(next && input.scheduleFreq === 'weekly' ? { weekday: next.getDay() } : {}),
    ...(next && input.scheduleFreq === 'monthly' ? { monthDay: next.getDate() } : {}),
    nextBackupAt: next ? next.toISOString() : null,
  };
}

export interface ReportInput {
  identity: { installationId: string; devicePublicKey: string };
  health: RuntimeHealth;
  retentionCount: number;
  sources: HeartbeatSource[];
  nativeOk: boolean;
  schedulerOk: boolean;
  pendingRegistrations: number;
  tasks: RuntimeTask[];
  failures: FailureReport[];
}

export function buildHeartbeatReport(input: ReportInput): HeartbeatReport {
  return {
    installationId: input.identity.installationId,
    devicePublicKey: input.identity.devicePublicKey,
    deviceName: firstChars(input.health.deviceName, MAX_DEVICE_NAME_CHARS),
    clientVersion: input.health.clientVersion,
    settings: { retentionCount: input.retentionCount, sources: input.sources },
    runtime: {
      nativeOk: input.nativeOk,
      schedulerOk: input.schedulerOk,
      pendingRegistrations: input.pendingRegistrations,
      tasks: input.tasks,
    },
    failures: input.failures.slice(0, MAX_SENT_FAILURES),
  };
}
