// The native side only says when a database source's schedule comes due; this runner starts the
// copy-only full backup, resumes it when its credentials expire and registers it.
import { errorText } from '../../api/client';
import { invokeScheduledDbCommand } from '../../api/native';
import type { UnlistenFn } from '../../desktop/framework';
import { BACKUP_RECORDS_CHANGED, SCHEDULED_BACKUP_COMPLETE, SCHEDULED_BACKUP_ERROR } from '../../lib/windowEvents';
import { asPayloadRecord, payloadText, type PayloadRecord } from '../../lib/payload';
import { rememberInMap, rememberInSet } from '../../lib/boundedMemory';
import { scheduledDbBackupName } from './dbBackupNames';
import {
  DB_COMPLETE_EVENT,
  DB_COPY_FULL,
  DB_STS_EXPIRED_EVENT,
  dbRegistrationInput,
  fetchDbUploadCredentials,
  normalizeDbCompletion,
  renewDbBackupCredentials,
  startDbBackupTask,
} from './dbBackupTasks';
import { databaseRetention, type BackupRetention } from '../../lib/retentionGroups';
import { nativeTaskEnded } from '../../duties/runtimeHealth';
import { defaultScheduledRunnerDeps, listenToAll, type ScheduledRunnerDeps } from '../../duties/scheduledRunnerDeps';

export interface ScheduledDbTask {
  sourceId: string;
  backupName: string;
  retention: BackupRetention;
}

export interface ScheduledDbBackupDeps extends ScheduledRunnerDeps {
  databaseRetention(sourceId: string, kind: string): Promise<BackupRetention>;
}

export interface ScheduledDbBackupOptions {
  deps?: Partial<ScheduledDbBackupDeps>;
}

export const MIN_TRIGGER_GAP_MS = 30_000;
export const SCHEDULED_DB_KIND = DB_COPY_FULL;
const MAX_EARLY_COMPLETIONS = 20;
// Expiries of runs this runner did not start (the manual tab's) land here too.
const MAX_EARLY_EXPIRIES = 32;
const MAX_DONE = 100;
const MAX_RELEASED = 20;

export const MISSING_OSS_KEY_MESSAGE = '自动数据库备份已上传，但未返回云端文件路径';
export const NO_STORAGE_MESSAGE = '无法保存数据库备份登记任务';

export class ScheduledDbBackupRunner {
  private readonly deps: ScheduledDbBackupDeps;

  private enabled = false;
  // Bumped on every enable and disable, so handlers and subscriptions of an older one stay inert.
  private generation = 0;
  private unlisteners: UnlistenFn[] = [];

  private readonly runningSources = new Set<string>();
  private readonly lastTrigger = new Map<string, number>();
  private readonly tasks = new Map<string, ScheduledDbTask>();
  private readonly earlyCompletions = new Map<string, PayloadRecord>();
  private readonly earlyExpiries = new Set<string>();
  private readonly done = new Set<string>();
  // Runs given up because the native side no longer knew their task; a late completion still
  // registers them, without touching the source's newer run.
  private readonly released = new Map<string, ScheduledDbTask>();

  constructor(options: ScheduledDbBackupOptions = {}) {
    this.deps = {
      ...defaultScheduledRunnerDeps(invokeScheduledDbCommand),
      databaseRetention: (sourceId, kind) => databaseRetention(sourceId, kind),
      ...options.deps,
    };
  }

  // True while the root is in its signed-in main state.
  setEnabled(enabled: boolean): void {
    if (enabled === this.enabled) return;
    this.enabled = enabled;
    const generation = ++this.generation;
    if (!enabled) {
      this.deps.setListenerHealth('database', false);
      const unlisteners = this.unlisteners;
      this.unlisteners = [];
      for (const unlisten of unlisteners) unlisten();
      return;
    }
    if (this.deps.isDesktopShell) void this.subscribe(generation);
  }

  dispose(): void {
    this.setEnabled(false);
  }

  isRunning(sourceId: string): boolean {
    return this.runningSources.has(sourceId);
  }

  private async subscribe(generation: number): Promise<void> {
    const handlers: [string, (payload: unknown) => Promise<void>][] = [
      [DB_COMPLETE_EVENT, (payload) => this.onComplete(payload)],
      [DB_STS_EXPIRED_EVENT, (payload) => this.onStsExpired(payload)],
      ['db-backup-scheduled-trigger', (payload) => this.onTrigger(payload)],
    ];
    const made = await listenToAll(
      this.deps,
      'database',
      '数据库定时任务监听失败',
      handlers.map(([event, handler]) => [event, (payload: unknown) => this.guarded(generation, () => handler(payload))]),
      () => generation === this.generation,
    );
    if (made) this.unlisteners = made;
  }

  private guarded(generation: number, handle: () => Promise<void>): void {
    if (generation !== this.generation) return;
    handle().catch((failure) => console.error('scheduled database backup handler failed', failure));
  }

  private error(message: string): void {
    this.deps.dispatch(SCHEDULED_BACKUP_ERROR, message);
  }

  private async onTrigger(payload: unknown): Promise<void> {
    const sourceId = payloadText(asPayloadRecord(payload), 'sourceId');
    if (sourceId === '' || !this.enabled) return;
    let now = this.deps.now();
    if (now - (this.lastTrigger.get(sourceId) ?? 0) < MIN_TRIGGER_GAP_MS) return;
    if (this.runningSources.has(sourceId)) {
      if (!(await this.releaseLostRun(sourceId))) return;
      now = this.deps.now();
      if (!this.enabled || this.runningSources.has(sourceId)) return;
      if (now - (this.lastTrigger.get(sourceId) ?? 0) < MIN_TRIGGER_GAP_MS) return;
    }

    this.lastTrigger.set(sourceId, now);
    this.runningSources.add(sourceId);
    const pendingRetention = this.deps.databaseRetention(sourceId, SCHEDULED_DB_KIND);
    let taskId: string;
    // A start the native side refuses is announced there; what fails before it, here.
    let startSent = false;
    try {
      const retention = await pendingRetention;
      const backupName = scheduledDbBackupName(await this.databaseName(sourceId), new Date(now));
      const { sts } = await fetchDbUploadCredentials(this.deps.getSts);
      startSent = true;
      taskId = await startDbBackupTask(this.deps.invoke, {
        sourceId,
        kind: SCHEDULED_DB_KIND,
        backupName,
        sts,
        isScheduled: true,
      });
      this.tasks.set(taskId, { sourceId, backupName, retention });
    } catch (failure) {
      this.runningSources.delete(sourceId);
      this.deps.recordFailureReport('backup_failed', pendingRetention);
      this.error(errorText(failure));
      if (!startSent) this.deps.alertFailure(errorText(failure), '');
      return;
    }
    const early = this.earlyCompletions.get(taskId);
    if (early) await this.onComplete(early);
    else if (this.earlyExpiries.has(taskId)) await this.onStsExpired({ taskId });
  }

  // A removed source, or a listing that fails, still gets a recognisable name.
  private async databaseName(sourceId: string): Promise<string> {
    let name = sourceId.slice(0, 8);
    try {
      const sources = await this.deps.invoke<unknown>('list_db_sources', {});
      const source = Array.isArray(sources)
        ? sources.map(asPayloadRecord).find((s) => s !== null && s.id === sourceId)
        : undefined;
      if (source && typeof source.database === 'string') name = source.database;
    } catch {
      // The short id stands in.
    }
    return name;
  }

  // A source whose completion never came (a logout, a native restart) would stay running until
  // the page is reloaded; once the native side no longer lists its task, the run is over.
  private async releaseLostRun(sourceId: string): Promise<boolean> {
    const tracked = [...this.tasks].find(([, task]) => task.sourceId === sourceId);
    // A start still waiting for SQL Server ends by its own answer.
    if (!tracked) return false;
    const [taskId, task] = tracked;
    const ended = await nativeTaskEnded(this.deps.invoke, taskId);
    if (this.tasks.get(taskId) !== task) return !this.runningSources.has(sourceId);
    if (!ended) return false;
    this.tasks.delete(taskId);
    this.runningSources.delete(sourceId);
    rememberInMap(this.released, taskId, task, MAX_RELEASED);
    console.warn('scheduled database backup released: its task is no longer running', taskId);
    return true;
  }

  private async onComplete(payload: unknown): Promise<void> {
    const record = asPayloadRecord(payload);
    if (!record) return;
    const taskId = payloadText(record, 'taskId');
    if (this.done.has(taskId)) return;
    const released = this.released.get(taskId);
    const run = this.tasks.get(taskId) ?? released;
    if (!run) {
      // Also holds completions of runs this runner did not start.
      rememberInMap(this.earlyCompletions, taskId, record, MAX_EARLY_COMPLETIONS);
      return;
    }
    rememberInSet(this.done, taskId, MAX_DONE);
    this.tasks.delete(taskId);
    this.released.delete(taskId);
    this.earlyCompletions.delete(taskId);
    this.earlyExpiries.delete(taskId);
    if (!released) this.runningSources.delete(run.sourceId);

    if (record.success !== true) {
      this.error(typeof record.error === 'string' && record.error !== '' ? record.error : '自动数据库备份失败');
      return;
    }
    const completion = normalizeDbCompletion(record);
    const ossKey = completion?.ossKey ?? '';
    if (ossKey === '') {
      this.deps.recordFailureReport('registration_failed', run.retention);
      this.error(MISSING_OSS_KEY_MESSAGE);
      return;
    }
    const storage = this.deps.localStorage();
    if (!storage) {
      this.deps.recordFailureReport('registration_failed', run.retention);
      this.error(NO_STORAGE_MESSAGE);
      return;
    }
    let backupId: string;
    try {
      backupId = await this.deps.registerBackup(
        storage,
        dbRegistrationInput({
          taskId,
          backupName: run.backupName,
          ossKey,
          progress: completion?.progress ?? null,
          retention: run.retention,
        }),
      );
    } catch (failure) {
      this.deps.recordFailureReport('registration_failed', run.retention);
      this.error(`数据库备份已上传，记录将在网络恢复后重试：${errorText(failure)}`);
      return;
    }
    this.deps.dispatch(BACKUP_RECORDS_CHANGED);
    this.deps.dispatch(SCHEDULED_BACKUP_COMPLETE, { backupId, completedAt: new Date(this.deps.now()).toISOString() });
  }

  private async onStsExpired(payload: unknown): Promise<void> {
    const taskId = payloadText(asPayloadRecord(payload), 'taskId');
    const run = this.tasks.get(taskId);
    if (!run) {
      rememberInSet(this.earlyExpiries, taskId, MAX_EARLY_EXPIRIES);
      return;
    }
    this.earlyExpiries.delete(taskId);
    try {
      await renewDbBackupCredentials(this.deps, taskId);
    } catch (failure) {
      // One attempt per notice; the source is freed so the next trigger starts afresh.
      if (this.tasks.get(taskId) === run) {
        this.tasks.delete(taskId);
        this.runningSources.delete(run.sourceId);
      }
      this.deps.recordFailureReport('backup_failed', run.retention);
      this.error(errorText(failure));
      this.deps.alertFailure(errorText(failure), taskId);
    }
  }
}
