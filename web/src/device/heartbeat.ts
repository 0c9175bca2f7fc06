// While the main screen is shown, the device tells the backup service once a minute and after
// notable events what it is set to back up, how its native side is doing and which failures it
// saw. The service applies its retention policy from these settings; the backup page shows how
// the last report went as one line.
import { device } from '../api/operations';
import { getDeviceIdentityCached, type DeviceIdentity } from '../api/identity';
import { asPayloadRecord, type PayloadRecord } from '../lib/payload';
import { loadBackupConfig, type BackupConfig } from '../backup/file/backupConfig';
import { normalizeDbCompletion } from '../backup/db/dbBackupTasks';
import { readDbSource, type DbSource } from '../backup/db/dbSources';
import {
  failureReportKey,
  readFailureReports,
  recordFailureReport,
  removeFailureReports,
  type FailureCode,
  type FailureGroup,
  type FailureReport,
} from '../duties/failureReports';
import { listenersHealthy } from '../duties/listenerHealth';
import { readRegistrationQueue } from '../duties/registrationQueue';
import { setRetentionStatusLine } from '../backup/file/retentionStatus';
import { databaseRetention, fileRetention, type BackupRetention } from '../lib/retentionGroups';
import type { NativeInvoke } from '../duties/runtimeHealth';
import type { NativeListen } from '../duties/scheduledRunnerDeps';
import { invoke, isDesktopShell, listen, type UnlistenFn } from '../desktop/framework';
import { readToken } from '../lib/storageKeys';
import {
  BACKUP_CONFIG_CHANGED,
  BACKUP_LISTENER_HEALTH_CHANGED,
  BACKUP_RUNTIME_FAILED,
} from '../lib/windowEvents';
import {
  INITIAL_HEALTH,
  MAX_SENT_FAILURES,
  TaskMarkers,
  buildHeartbeatReport,
  databaseSourceLabel,
  fileSourceLabel,
  heartbeatSource,
  readRuntimeHealth,
  scheduleInSync,
  type HeartbeatReport,
  type HeartbeatSource,
  type RuntimeHealth,
} from './heartbeatReport';
import { withLocalTimeout } from './localTimeout';
import { nextExpectedRun } from './nextRun';

export const HEARTBEAT_INTERVAL_MS = 60_000;
export const REQUEST_TIMEOUT_MS = 15_000;
// The scheduled-run listeners register while the first beat runs; until the first regular beat
// their absence is taken for a start, not for a lost schedule.
export const LISTENER_START_GRACE_MS = HEARTBEAT_INTERVAL_MS;

export const SYNCING_LINE = '保留策略正在同步';
export const NATIVE_DEGRADED_LINE = '设备已上报，但本机服务异常，配置等待同步';
export const SYNC_FAILED_LINE = '保留策略同步失败，将自动重试；请检查网络或客户端版本';
export const LISTEN_FAILED_LINE = '运行事件监听失败，请重启客户端';

export function syncedLine(retentionCount: number): string {
  return `保留策略已同步：每个来源保留 ${retentionCount} 次成功备份`;
}

export interface HeartbeatDeps {
  isDesktopShell: boolean;
  invoke: NativeInvoke;
  listen: NativeListen;
  identity(): Promise<DeviceIdentity>;
  loadBackupConfig(): BackupConfig;
  sendHeartbeat(report: HeartbeatReport, signal: AbortSignal): Promise<unknown>;
  fileRetention(folders: string[]): Promise<BackupRetention>;
  databaseRetention(sourceId: string, kind?: string): Promise<BackupRetention>;
  recordFailureReport(code: FailureCode, group: FailureGroup | PromiseLike<FailureGroup>): unknown;
  failureReportKey(): string;
  readFailureReports(key: string): FailureReport[];
  removeFailureReports(ids: string[], key: string): void;
  pendingRegistrations(): number;
  listenersHealthy(): boolean;
  setStatusLine(text: string): void;
  readToken(): string | null;
  localStorage(): Storage | null;
  now(): number;
}

function pageStorage(): Storage | null {
  try {
    return window.localStorage ?? null;
  } catch {
    return null;
  }
}

const defaultDeps: HeartbeatDeps = {
  isDesktopShell,
  invoke,
  listen,
  identity: getDeviceIdentityCached,
  loadBackupConfig,
  sendHeartbeat: (report, signal) => device.heartbeat(report, signal),
  fileRetention: (folders) => fileRetention(folders),
  databaseRetention: (sourceId, kind) => databaseRetention(sourceId, kind),
  recordFailureReport,
  failureReportKey,
  readFailureReports,
  removeFailureReports,
  pendingRegistrations: () => {
    const storage = pageStorage();
    try {
      return storage ? readRegistrationQueue(storage).length : 0;
    } catch {
      return 0;
    }
  },
  listenersHealthy,
  setStatusLine: setRetentionStatusLine,
  readToken,
  localStorage: pageStorage,
  now: () => Date.now(),
};

interface KnownDbSource {
  // As the native side lists it: the settings the next-run memory is kept for.
  settings: PayloadRecord;
  source: DbSource;
}

interface NativeState {
  nativeOk: boolean;
  scheduleInSync: boolean;
}

// One run per stay on the main screen; a new login starts a new run.
export class DeviceHeartbeat {
  private readonly deps: HeartbeatDeps;
  private token: string | null = null;
  private failureKey = '';
  private startedAt = 0;
  private stopped = true;
  private health: RuntimeHealth = INITIAL_HEALTH;
  private dbSources: KnownDbSource[] = [];
  private syncFailureReported = false;
  private readonly markers = new TaskMarkers();
  private inFlight = false;
  private abort: AbortController | null = null;
  private timer: ReturnType<typeof setInterval> | null = null;
  private readonly windowListeners: [string, () => void][] = [];
  private unlisteners: UnlistenFn[] = [];

  constructor(deps: Partial<HeartbeatDeps> = {}) {
    this.deps = { ...defaultDeps, ...deps };
  }

  start(): void {
    if (!this.deps.isDesktopShell || !this.stopped) return;
    this.stopped = false;
    this.token = this.deps.readToken();
    this.failureKey = this.deps.failureReportKey();
    this.startedAt = this.deps.now();
    void this.beat();
    this.timer = setInterval(() => void this.beat(), HEARTBEAT_INTERVAL_MS);
    const beat = () => void this.beat();
    const syncing = () => {
      if (this.alive()) this.deps.setStatusLine(SYNCING_LINE);
      void this.beat();
    };
    this.windowListeners.push(
      [BACKUP_RUNTIME_FAILED, beat],
      [BACKUP_LISTENER_HEALTH_CHANGED, beat],
      [BACKUP_CONFIG_CHANGED, syncing],
      ['online', syncing],
    );
    for (const [name, handler] of this.windowListeners) window.addEventListener(name, handler);
    void this.listenToNative();
  }

  stop(): void {
    if (this.stopped) return;
    this.stopped = true;
    this.abort?.abort();
    if (this.timer !== null) clearInterval(this.timer);
    this.timer = null;
    for (const [name, handler] of this.windowListeners) window.removeEventListener(name, handler);
    this.windowListeners.length = 0;
    for (const unlisten of this.unlisteners) unlisten();
    this.unlisteners = [];
  }

  // A changed session silences the run: its reports and lines belong to the old one.
  alive(): boolean {
    return !this.stopped && this.deps.readToken() === this.token;
  }

  async beat(): Promise<void> {
    if (this.inFlight || !this.alive()) return;
    this.inFlight = true;
    const abort = new AbortController();
    this.abort = abort;
    let abortTimer: ReturnType<typeof setTimeout> | null = null;
    try {
      const identity = await withLocalTimeout(this.deps.identity());
      const config = this.deps.loadBackupConfig();
      const native = await this.readNative(config);
      if (!this.alive()) return;
      const schedulerOk = this.noteSchedulerHealth(native);
      const tasks = this.markers.observe(this.health, native.nativeOk, this.deps.now());
      const failures = this.deps.readFailureReports(this.failureKey).slice(0, MAX_SENT_FAILURES);
      const pendingRegistrations = this.deps.pendingRegistrations();
      const sources = await this.buildSources(config);
      if (!sources) return;
      const report = buildHeartbeatReport({
        identity,
        health: this.health,
        retentionCount: config.retentionCount,
        sources,
        nativeOk: native.nativeOk,
        schedulerOk,
        pendingRegistrations,
        tasks,
        failures,
      });
      abortTimer = setTimeout(() => abort.abort(), REQUEST_TIMEOUT_MS);
      await this.deps.sendHeartbeat(report, abort.signal);
      if (!this.alive()) return;
      // Only what went out: a report recorded meanwhile waits for the next beat.
      this.deps.removeFailureReports(
        failures.map((report) => report.id),
        this.failureKey,
      );
      this.deps.setStatusLine(native.nativeOk ? syncedLine(config.retentionCount) : NATIVE_DEGRADED_LINE);
    } catch (failure) {
      if (!this.alive()) return;
      console.warn('device heartbeat failed', failure);
      this.deps.setStatusLine(SYNC_FAILED_LINE);
    } finally {
      if (abortTimer !== null) clearTimeout(abortTimer);
      if (this.abort === abort) this.abort = null;
      this.inFlight = false;
    }
  }

  // The last complete answer stays: a slow or failing native side keeps what was known.
  private async readNative(config: BackupConfig): Promise<NativeState> {
    let answers: [unknown, unknown, unknown];
    try {
      answers = await withLocalTimeout(
        Promise.all([
          this.deps.invoke('get_runtime_health', {}),
          this.deps.invoke('list_db_sources', {}),
          this.deps.invoke('get_backup_schedule', {}),
        ]),
      );
    } catch (failure) {
      console.warn('native health unavailable for the heartbeat', failure);
      return { nativeOk: false, scheduleInSync: false };
    }
    const [healthAnswer, sourcesAnswer, scheduleText] = answers;
    const health = readRuntimeHealth(healthAnswer);
    if (health) this.health = health;
    if (Array.isArray(sourcesAnswer)) this.dbSources = knownDbSources(sourcesAnswer);
    const inSync = scheduleInSync(scheduleText, config);
    return {
      nativeOk: health !== null && Array.isArray(sourcesAnswer) && inSync !== null,
      scheduleInSync: inSync === true,
    };
  }

  // One schedule_sync_failed per loss; a loss that is only the listeners still registering at
  // the start of the run is none.
  private noteSchedulerHealth(native: NativeState): boolean {
    const nativeSideOk = native.nativeOk && this.health.schedulerOk && native.scheduleInSync;
    const listenersOk = this.deps.listenersHealthy();
    const schedulerOk = nativeSideOk && listenersOk;
    if (schedulerOk) {
      this.syncFailureReported = false;
      return true;
    }
    if (!native.nativeOk || this.syncFailureReported) return false;
    const listenersStarting = nativeSideOk && this.deps.now() - this.startedAt < LISTENER_START_GRACE_MS;
    if (listenersStarting) return false;
    this.syncFailureReported = true;
    this.deps.recordFailureReport('schedule_sync_failed', 'client');
    return false;
  }

  // Null when the run ended while the groups were worked out: nothing may be stored then.
  private async buildSources(config: BackupConfig): Promise<HeartbeatSource[] | null> {
    const dbSources = this.dbSources;
    const [fileGroup, ...dbGroups] = await Promise.all([
      this.deps.fileRetention(config.sourceFolders),
      ...dbSources.map(({ source }) => this.deps.databaseRetention(source.id, 'copy_full')),
    ]);
    if (!this.alive()) return null;
    const storage = this.deps.localStorage();
    const now = new Date(this.deps.now());
    const fileSource = heartbeatSource({
      ...config,
      label: fileSourceLabel(config),
      group: fileGroup.group,
      nextBackupAt: nextExpectedRun(storage, fileGroup.group, config, config, now),
    });
    const databaseSources = dbSources.map(({ settings, source }, index) => {
      const group = dbGroups[index].group;
      return heartbeatSource({
        ...source,
        label: databaseSourceLabel(source),
        group,
        nextBackupAt: nextExpectedRun(storage, group, settings, source, now),
      });
    });
    return [fileSource, ...databaseSources];
  }

  private async listenToNative(): Promise<void> {
    const handlers: [string, (payload: unknown) => void][] = [
      ['backup-complete', () => void this.beat()],
      ['db-backup-complete', (payload) => this.onDbBackupComplete(payload)],
    ];
    try {
      for (const [event, handler] of handlers) {
        if (this.stopped) return;
        const unlisten = await this.deps.listen(event, handler);
        // A removal that arrives after the run ended is used at once.
        if (this.stopped) unlisten();
        else this.unlisteners.push(unlisten);
      }
    } catch (failure) {
      console.error('heartbeat event listeners failed', failure);
      if (this.alive()) this.deps.setStatusLine(LISTEN_FAILED_LINE);
    }
  }

  // A failed database run of a known source is filed as a report, whose event then brings the beat.
  private onDbBackupComplete(payload: unknown): void {
    if (!this.alive()) return;
    const completion = normalizeDbCompletion(payload);
    if (completion && !completion.success && completion.sourceId !== '') {
      this.deps.recordFailureReport(
        'backup_failed',
        this.deps.databaseRetention(completion.sourceId, completion.kind || undefined),
      );
      return;
    }
    void this.beat();
  }
}

function knownDbSources(answer: unknown[]): KnownDbSource[] {
  return answer.flatMap((entry) => {
    const settings = asPayloadRecord(entry);
    const source = settings ? readDbSource(settings) : null;
    return settings && source ? [{ settings, source }] : [];
  });
}

// Starts a run and gives the function that stops it.
export function startDeviceHeartbeat(deps: Partial<HeartbeatDeps> = {}): () => void {
  const run = new DeviceHeartbeat(deps);
  run.start();
  return () => run.stop();
}
