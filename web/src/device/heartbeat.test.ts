import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { normalizeBackupConfig } from '../backup/file/backupConfig';
import {
  failureReportKey,
  readFailureReports,
  recordFailureReport,
  removeFailureReports,
  type FailureReport,
} from '../duties/failureReports';
import { BACKUP_CONFIG_KEY, TOKEN_KEY } from '../lib/storageKeys';
import { DeviceHeartbeat, type HeartbeatDeps } from './heartbeat';
import type { HeartbeatReport } from './heartbeatReport';

const FILE_GROUP = `files:${'f'.repeat(64)}`;
const DB_GROUP = `db-copy-full:${'d'.repeat(64)}`;
const SYNCED = '保留策略已同步：每个来源保留 10 次成功备份';
const SYNC_FAILED = '保留策略同步失败，将自动重试；请检查网络或客户端版本';

const inSyncSchedule = {
  sourceFolders: [] as string[],
  scheduleEnabled: false,
  scheduleFreq: 'daily',
  scheduleHour: 0,
  scheduleMinute: 0,
  intervalMinutes: 60,
};

interface Fixture {
  deps: HeartbeatDeps;
  sent: HeartbeatReport[];
  lines: string[];
  native: Map<string, () => unknown>;
  nativeEvents: Map<string, (payload: unknown) => void>;
  unlistened: string[];
  listeners: { ok: boolean };
  send: ReturnType<typeof vi.fn>;
}

function fixture(): Fixture {
  const sent: HeartbeatReport[] = [];
  const lines: string[] = [];
  const nativeEvents = new Map<string, (payload: unknown) => void>();
  const unlistened: string[] = [];
  const listeners = { ok: true };
  const native = new Map<string, () => unknown>([
    ['get_runtime_health', () => ({ deviceName: 'PC-1', clientVersion: '0.1.43', schedulerOk: true, tasks: [] })],
    ['list_db_sources', () => []],
    ['get_backup_schedule', () => JSON.stringify(inSyncSchedule)],
  ]);
  const send = vi.fn(async (report: HeartbeatReport) => {
    sent.push(report);
  });
  const deps: HeartbeatDeps = {
    isDesktopShell: true,
    invoke: async <T,>(command: string) => (await native.get(command)?.()) as T,
    listen: async (event, handler) => {
      nativeEvents.set(event, handler as (payload: unknown) => void);
      return () => unlistened.push(event);
    },
    identity: async () => ({ installationId: 'a'.repeat(64), devicePublicKey: 'PUB' }),
    loadBackupConfig: () => normalizeBackupConfig(JSON.parse(localStorage.getItem(BACKUP_CONFIG_KEY) ?? 'null')),
    sendHeartbeat: send as unknown as HeartbeatDeps['sendHeartbeat'],
    fileRetention: async () => ({ installationId: 'a'.repeat(64), group: FILE_GROUP }),
    databaseRetention: async () => ({ installationId: 'a'.repeat(64), group: DB_GROUP }),
    recordFailureReport,
    failureReportKey,
    readFailureReports,
    removeFailureReports,
    pendingRegistrations: () => 0,
    listenersHealthy: () => listeners.ok,
    setStatusLine: (text) => lines.push(text),
    readToken: () => localStorage.getItem(TOKEN_KEY),
    localStorage: () => localStorage,
    now: () => Date.now(),
  };
  return { deps, sent, lines, native, nativeEvents, unlistened, listeners, send };
}

function storeReports(count: number): FailureReport[] {
  const reports = Array.from({ length: count }, (_, i) => ({
    id: `r${i}`,
    code: 'backup_failed' as const,
    sourceGroup: 'client',
    occurredAt: new Date(2026, 0, 1).toISOString(),
  }));
  localStorage.setItem(failureReportKey(), JSON.stringify(reports));
  return reports;
}

function syncFailures(): FailureReport[] {
  return readFailureReports().filter((report) => report.code === 'schedule_sync_failed');
}

describe('DeviceHeartbeat', () => {
  let f: Fixture;
  let run: DeviceHeartbeat;

  beforeEach(() => {
    vi.useFakeTimers();
    vi.setSystemTime(new Date(2026, 2, 10, 12, 0));
    localStorage.setItem(TOKEN_KEY, 'token-1');
    // The failure store keeps this page life's reports in memory too.
    removeFailureReports(readFailureReports().map((report) => report.id));
    f = fixture();
    run = new DeviceHeartbeat(f.deps);
  });
  afterEach(() => run.stop());

  it('beats at once and every minute, sending the default file source when nothing is configured', async () => {
    run.start();
    await vi.advanceTimersByTimeAsync(0);
    expect(f.sent).toHaveLength(1);
    expect(f.sent[0]).toMatchObject({
      installationId: 'a'.repeat(64),
      devicePublicKey: 'PUB',
      deviceName: 'PC-1',
      settings: {
        retentionCount: 10,
        sources: [{ label: '文件来源（0 个目录）', group: FILE_GROUP, enabled: false, nextBackupAt: null }],
      },
      runtime: { nativeOk: true, schedulerOk: true, pendingRegistrations: 0, tasks: [] },
      failures: [],
    });
    expect(f.lines).toEqual([SYNCED]);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(f.sent).toHaveLength(2);
  });

  it('sends a database source with its group, label and remembered next run', async () => {
    const source = {
      id: 'src-1',
      name: '财务',
      database: 'Ledger',
      host: 'localhost',
      port: 1433,
      authType: 'sql',
      username: 'sa',
      scheduleEnabled: true,
      scheduleFreq: 'weekly',
      scheduleHour: 2,
      scheduleMinute: 30,
      intervalMinutes: 60,
    };
    f.native.set('list_db_sources', () => [source]);
    run.start();
    await vi.advanceTimersByTimeAsync(0);
    // Today's 02:30 has passed, so a weekly run falls a week on.
    const expectedRun = new Date(2026, 2, 17, 2, 30);
    expect(f.sent[0].settings.sources[1]).toEqual({
      label: '数据库：财务 / Ledger',
      group: DB_GROUP,
      enabled: true,
      frequency: 'weekly',
      hour: 2,
      minute: 30,
      intervalMinutes: 60,
      weekday: expectedRun.getDay(),
      nextBackupAt: expectedRun.toISOString(),
    });
  });

  it('still reports when the native side does not answer in 8 s, with the last known device', async () => {
    run.start();
    await vi.advanceTimersByTimeAsync(0);
    f.native.set('get_runtime_health', () => new Promise(() => undefined));
    await vi.advanceTimersByTimeAsync(60_000 + 7_999);
    expect(f.sent).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(f.sent[1]).toMatchObject({
      deviceName: 'PC-1',
      clientVersion: '0.1.43',
      runtime: { nativeOk: false, schedulerOk: false, tasks: [] },
    });
    expect(f.lines[f.lines.length - 1]).toBe('设备已上报，但本机服务异常，配置等待同步');
    // A slow native side is no lost schedule.
    expect(syncFailures()).toEqual([]);
  });

  it('aborts a request stalled for 15 s and keeps the reports for the next beat', async () => {
    storeReports(3);
    f.send.mockImplementationOnce(
      (_report: HeartbeatReport, signal: AbortSignal) =>
        new Promise((_resolve, reject) => signal.addEventListener('abort', () => reject(new Error('aborted')))),
    );
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    run.start();
    await vi.advanceTimersByTimeAsync(14_999);
    expect(f.lines).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(f.lines).toEqual([SYNC_FAILED]);
    expect(readFailureReports()).toHaveLength(3);
    await vi.advanceTimersByTimeAsync(45_000);
    expect(f.sent[0].failures).toHaveLength(3);
    expect(readFailureReports()).toEqual([]);
  });

  it('sends at most 100 reports, as the failure store reads them, and removes what it sent', async () => {
    storeReports(130);
    const readable = readFailureReports();
    run.start();
    await vi.advanceTimersByTimeAsync(0);
    expect(f.sent[0].failures).toEqual(readable.slice(0, 100));
    expect(f.sent[0].failures).toHaveLength(100);
    await vi.advanceTimersByTimeAsync(60_000);
    const sentIds = new Set(f.sent[0].failures.map((r) => r.id));
    expect(f.sent[1].failures.filter((r) => sentIds.has(r.id))).toEqual([]);
  });

  it('keeps a report recorded while the beat is in flight, and drops the trigger it raises', async () => {
    let answer: () => void = () => undefined;
    f.send.mockImplementationOnce(() => new Promise<void>((resolve) => (answer = resolve)));
    run.start();
    await vi.advanceTimersByTimeAsync(0);
    const late = await recordFailureReport('backup_failed', 'client');
    answer();
    await vi.advanceTimersByTimeAsync(0);
    expect(f.send).toHaveBeenCalledTimes(1);
    expect(readFailureReports().map((r) => r.id)).toEqual([late.id]);
  });

  it('files one schedule_sync_failed per loss of sync, again after it was back in sync', async () => {
    localStorage.setItem(BACKUP_CONFIG_KEY, JSON.stringify({ sourceFolders: ['D:/a', 'D:/b'] }));
    const nativeFolders = (folders: string[]) => () => JSON.stringify({ ...inSyncSchedule, sourceFolders: folders });
    f.native.set('get_backup_schedule', nativeFolders(['D:/b', 'D:/a']));
    run.start();
    await vi.advanceTimersByTimeAsync(0);
    expect(f.sent[0].runtime.schedulerOk).toBe(false);
    // Sent with the beat that found it.
    expect(f.sent[0].failures.map((r) => r.code)).toEqual(['schedule_sync_failed']);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(f.sent[1].failures).toEqual([]);
    f.native.set('get_backup_schedule', nativeFolders(['D:/a', 'D:/b']));
    await vi.advanceTimersByTimeAsync(60_000);
    expect(f.sent[2].runtime.schedulerOk).toBe(true);
    f.native.set('get_backup_schedule', nativeFolders([]));
    await vi.advanceTimersByTimeAsync(60_000);
    expect(f.sent[3].failures.map((r) => r.code)).toEqual(['schedule_sync_failed']);
  });

  it('does not take listeners still registering at the start for a lost schedule', async () => {
    f.listeners.ok = false;
    run.start();
    await vi.advanceTimersByTimeAsync(0);
    expect(f.sent[0].runtime.schedulerOk).toBe(false);
    expect(f.sent[0].failures).toEqual([]);
    // Still missing at the first regular beat: that is a loss.
    await vi.advanceTimersByTimeAsync(60_000);
    expect(f.sent[1].failures.map((r) => r.code)).toEqual(['schedule_sync_failed']);
  });

  it('goes silent once the session token changed', async () => {
    run.start();
    await vi.advanceTimersByTimeAsync(0);
    localStorage.setItem(TOKEN_KEY, 'token-2');
    window.dispatchEvent(new Event('online'));
    await vi.advanceTimersByTimeAsync(60_000);
    expect(f.sent).toHaveLength(1);
    expect(f.lines).toEqual([SYNCED]);
  });

  it.each<[string, Record<string, unknown>, string[]]>([
    ['a failed run of a known source files a report', { success: false, error: 'x', sourceId: 'src-1', kind: 'full' }, ['backup_failed']],
    ['a failed run without a source only beats', { success: false, error: 'x' }, []],
    ['a successful run only beats', { success: true, sourceId: 'src-1' }, []],
  ])('db-backup-complete: %s', async (_name, payload, codes) => {
    run.start();
    await vi.advanceTimersByTimeAsync(0);
    f.nativeEvents.get('db-backup-complete')?.(payload);
    await vi.advanceTimersByTimeAsync(0);
    expect(f.sent).toHaveLength(2);
    expect(f.sent[1].failures.map((r) => [r.code, r.sourceGroup])).toEqual(codes.map((code) => [code, DB_GROUP]));
  });

  it('shows that it syncs on a configuration change and beats', async () => {
    run.start();
    await vi.advanceTimersByTimeAsync(0);
    window.dispatchEvent(new Event('backup-config-changed'));
    expect(f.lines[f.lines.length - 1]).toBe('保留策略正在同步');
    await vi.advanceTimersByTimeAsync(0);
    expect(f.sent).toHaveLength(2);
    expect(f.lines[f.lines.length - 1]).toBe(SYNCED);
  });

  it('stops listening, aborts its request and writes nothing after stopping', async () => {
    let signal: AbortSignal | null = null;
    f.send.mockImplementationOnce((_report: HeartbeatReport, given: AbortSignal) => {
      signal = given;
      return new Promise(() => undefined);
    });
    run.start();
    await vi.advanceTimersByTimeAsync(0);
    run.stop();
    expect(signal!.aborted).toBe(true);
    expect(f.unlistened.sort()).toEqual(['backup-complete', 'db-backup-complete']);
    window.dispatchEvent(new Event('backup-runtime-failed'));
    await vi.advanceTimersByTimeAsync(120_000);
    expect(f.send).toHaveBeenCalledTimes(1);
    expect(f.lines).toEqual([]);
  });

  it('does nothing outside the desktop shell', async () => {
    run = new DeviceHeartbeat({ ...f.deps, isDesktopShell: false });
    run.start();
    await vi.advanceTimersByTimeAsync(60_000);
    expect(f.send).not.toHaveBeenCalled();
  });
});
