import { describe, expect, it } from 'vitest';
import { DEFAULT_BACKUP_CONFIG, normalizeBackupConfig } from '../backup/file/backupConfig';
import type { FailureReport } from '../duties/failureReports';
import {
  INITIAL_HEALTH,
  TaskMarkers,
  buildHeartbeatReport,
  heartbeatSource,
  readRuntimeHealth,
  scheduleInSync,
  type HealthTask,
  type RuntimeHealth,
} from './heartbeatReport';

const MINUTE = 60_000;

function health(tasks: HealthTask[]): RuntimeHealth {
  return { ...INITIAL_HEALTH, schedulerOk: true, tasks };
}

function task(patch: Partial<HealthTask> = {}): HealthTask {
  return { id: 't1', kind: 'files', status: 'uploading', progress: 40, uploadedBytes: 1000, ...patch };
}

describe('TaskMarkers', () => {
  it.each<[string, Partial<HealthTask>, number, boolean]>([
    ['unchanged for exactly 30 minutes', {}, 30 * MINUTE, false],
    ['unchanged for 30 minutes and one second', {}, 30 * MINUTE + 1_000, true],
    ['with new uploaded bytes at 31 minutes', { uploadedBytes: 2000 }, 31 * MINUTE, false],
    ['with a new progress at 31 minutes', { progress: 40.5 }, 31 * MINUTE, false],
    ['with a new status at 31 minutes', { status: 'completed' }, 31 * MINUTE, false],
  ])('a task %s is stalled: %s', (_name, later, elapsed, stalled) => {
    const markers = new TaskMarkers();
    markers.observe(health([task()]), true, 0);
    const [entry] = markers.observe(health([task(later)]), true, elapsed);
    expect(entry.stalled).toBe(stalled);
  });

  it('restarts the clock after a change and forgets tasks no longer listed', () => {
    const markers = new TaskMarkers();
    markers.observe(health([task()]), true, 0);
    markers.observe(health([task({ uploadedBytes: 5 })]), true, 20 * MINUTE);
    expect(markers.observe(health([task({ uploadedBytes: 5 })]), true, 45 * MINUTE)[0].stalled).toBe(false);
    markers.observe(health([]), true, 46 * MINUTE);
    // Listed again later it counts as new.
    expect(markers.observe(health([task({ uploadedBytes: 5 })]), true, 90 * MINUTE)[0].stalled).toBe(false);
  });

  it('reports no tasks while the native side is unknown, keeping their clocks', () => {
    const markers = new TaskMarkers();
    markers.observe(health([task()]), true, 0);
    expect(markers.observe(health([task()]), false, 10 * MINUTE)).toEqual([]);
    expect(markers.observe(health([task()]), true, 31 * MINUTE)).toEqual([
      { id: 't1', kind: 'files', status: 'uploading', progress: 40, stalled: true },
    ]);
  });
});

describe('scheduleInSync', () => {
  const config = normalizeBackupConfig({ sourceFolders: ['D:/a', 'D:/b'], scheduleEnabled: true, scheduleHour: 3 });
  const native = {
    sourceFolders: ['D:/a', 'D:/b'],
    scheduleEnabled: true,
    scheduleFreq: 'daily',
    scheduleHour: 3,
    scheduleMinute: 0,
    intervalMinutes: 60,
  };
  it.each<[string, unknown, boolean | null]>([
    ['the same schedule', JSON.stringify(native), true],
    ['the folders in another order', JSON.stringify({ ...native, sourceFolders: ['D:/b', 'D:/a'] }), false],
    ['another hour', JSON.stringify({ ...native, scheduleHour: 4 }), false],
    ['a missing key', JSON.stringify({ ...native, intervalMinutes: undefined }), false],
    ['the disabled start-up schedule', JSON.stringify({ ...native, scheduleEnabled: false, sourceFolders: [] }), false],
    ['text that is no JSON', 'not json', null],
    ['JSON that is no record', '[1,2]', null],
  ])('%s is in sync: %s', (_name, text, expected) => {
    expect(scheduleInSync(text, config)).toBe(expected);
  });
});

describe('readRuntimeHealth', () => {
  it('reads the answer with defaults and refuses one that is no record', () => {
    expect(readRuntimeHealth({ schedulerOk: true, tasks: [{ id: 'x', progress: 5 }, 'bad'] })).toEqual({
      deviceName: '桌面设备',
      clientVersion: 'unknown',
      schedulerOk: true,
      tasks: [{ id: 'x', kind: '', status: '', progress: 5, uploadedBytes: 0 }],
    });
    expect(readRuntimeHealth('down')).toBeNull();
  });
});

describe('heartbeatSource', () => {
  const base = {
    label: '文件来源（2 个目录）',
    group: `files:${'a'.repeat(64)}`,
    scheduleEnabled: true,
    scheduleHour: 2,
    scheduleMinute: 30,
    intervalMinutes: 60,
  };
  const next = new Date(2026, 2, 12, 2, 30);
  it.each<[string, string, Date | null, Record<string, unknown>]>([
    ['weekly with a known run', 'weekly', next, { weekday: next.getDay() }],
    ['monthly with a known run', 'monthly', next, { monthDay: 12 }],
    ['weekly without a run', 'weekly', null, {}],
    ['daily', 'daily', next, {}],
  ])('%s', (_name, frequency, at, extra) => {
    const source = heartbeatSource({ ...base, scheduleFreq: frequency, nextBackupAt: at });
    expect(source).toEqual({
      label: base.label,
      group: base.group,
      enabled: true,
      frequency,
      hour: 2,
      minute: 30,
      intervalMinutes: 60,
      ...extra,
      nextBackupAt: at ? at.toISOString() : null,
    });
  });

  it('cuts a long label to 160 characters without splitting one', () => {
    const source = heartbeatSource({ ...base, label: '库'.repeat(170), scheduleFreq: 'daily', nextBackupAt: null });
    expect(Array.from(source.label)).toHaveLength(160);
  });
});

describe('buildHeartbeatReport', () => {
  const failures: FailureReport[] = Array.from({ length: 130 }, (_, i) => ({
    id: `r${i}`,
    code: 'backup_failed',
    sourceGroup: 'client',
    occurredAt: new Date(0).toISOString(),
  }));

  it('sends the keys in order, a name of at most 128 characters and the first 100 reports', () => {
    const report = buildHeartbeatReport({
      identity: { installationId: 'i'.repeat(64), devicePublicKey: 'KEY' },
      health: { ...INITIAL_HEALTH, deviceName: '😀'.repeat(130) },
      retentionCount: DEFAULT_BACKUP_CONFIG.retentionCount,
      sources: [],
      nativeOk: false,
      schedulerOk: false,
      pendingRegistrations: 2,
      tasks: [],
      failures,
    });
    expect(Object.keys(report)).toEqual([
      'installationId',
      'devicePublicKey',
      'deviceName',
      'clientVersion',
      'settings',
      'runtime',
      'failures',
    ]);
    expect(Array.from(report.deviceName)).toHaveLength(128);
    expect(report.clientVersion).toBe('unknown');
    expect(report.runtime).toEqual({ nativeOk: false, schedulerOk: false, pendingRegistrations: 2, tasks: [] });
    expect(report.failures.map((f) => f.id)).toEqual(failures.slice(0, 100).map((f) => f.id));
  });
});
