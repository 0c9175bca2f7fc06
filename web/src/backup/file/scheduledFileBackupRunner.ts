// The native scheduler only keeps time; this runner carries out the scheduled file backup while the
// main screen is shown: it starts the native task, renews expired credentials and registers the
// finished (or partly finished) backup.
import { errorText } from '../../api/client';
import { invokeScheduledCommand } from '../../api/native';
import { toStsInput } from '../../api/operations';
import type { UnlistenFn } from '../../desktop/framework';
import { backupObjectPrefix, scheduledBackupName } from '../../lib/format';
import { BACKUP_CONFIG_KEY } from '../../lib/storageKeys';
import {
  BACKUP_CONFIG_CHANGED,
  BACKUP_RECORDS_CHANGED,
  SCHEDULED_BACKUP_COMPLETE,
  SCHEDULED_BACKUP_ERROR,
  SCHEDULED_BACKUP_STARTED,
} from '../../lib/windowEvents';
import { backupScheduleInput, loadBackupConfig, type BackupConfig } from './backupConfig';
import { asPayloadRecord, payloadText, type PayloadRecord } from '../../lib/payload';
import { hasUploadedSomething, recordedBytes, recordedFileCount, normalizeBackupProgress, type BackupProgressView } from './backupProgress';
import { rememberInMap, rememberInSet } from '../../lib/boundedMemory';
import { fileRetention, type BackupRetention } from '../../lib/retentionGroups';
import { renewalGiveUpMessage, renewalRetryMessage, renewCredentials } from './credentialRenewal';
import { nativeTaskEnded } from '../../duties/runtimeHealth';
import { defaultScheduledRunnerDeps, listenToAll, type ScheduledRunnerDeps } from '../../duties/scheduledRunnerDeps';

export interface ScheduledRun {
  retention: BackupRetention;
  taskId: string;
  prefix: string;
  backupName: string;
  startedAt: number;
  config: BackupConfig;
}

export interface ScheduledFileBackupDeps extends ScheduledRunnerDeps {
  fileRetention(folders: readonly string[]): Promise<BackupRetention>;
  loadBackupConfig(): BackupConfig;
  // Where "backup-config-changed" and "storage" arrive: the page's window.
  windowEvents: EventTarget;
}

// How a scheduled run ended, for the shell's status: `error` is null when the run went through
// (a cancel is the native cancel text); `recordWaiting` when what went up has no record yet.
export interface ScheduledRunEnd {
  error: string | null;
  recordWaiting: boolean;
}

export interface ScheduledFileBackupOptions {
  // After each registered run (the root reloads the dashboard figures).
  onRegistered?: () => void;
  // After each run that ended or could not start.
  onEnded?: (end: ScheduledRunEnd) => void;
  deps?: Partial<ScheduledFileBackupDeps>;
}

const MAX_OTHER_COMPLETIONS = 20;
const MAX_EARLY_EXPIRIES = 32;
const MAX_KEPT_PROGRESS = 20;
const MAX_RELEASED_RUNS = 20;

export const MISSING_PROGRESS_MESSAGE = '自动备份已上传，但缺少完成进度，无法写入备份记录';
export const NO_STORAGE_MESSAGE = '无法保存备份登记任务';

function minuteOf(ms: number): number {
  return Math.floor(ms / 60_000);
}

export class ScheduledFileBackupRunner {
  private readonly deps: ScheduledFileBackupDeps;
  private readonly onRegistered?: () => void;
  private readonly onEnded?: (end: ScheduledRunEnd) => void;

  private enabled = false;
  // Bumped on every enable and disable, so handlers and subscriptions of an older one stay inert.
  private generation = 0;
  private unlisteners: UnlistenFn[] = [];

  private config: BackupConfig;
  private busy = false;
  private currentRun: ScheduledRun | null = null;
  private lastTriggerMinute: number | null = null;
  private readonly lastProgress = new Map<string, BackupProgressView>();
  private readonly otherCompletions = new Map<string, PayloadRecord>();
  private readonly earlyExpiries = new Set<string>();
  private renewingTask: string | null = null;
  private renewAgain = false;
  // Runs given up because the native side no longer knew their task; a late completion still
  // registers them.
  private readonly releasedRuns = new Map<string, ScheduledRun>();

  constructor(options: ScheduledFileBackupOptions = {}) {
    this.deps = {
      ...defaultScheduledRunnerDeps(invokeScheduledCommand),
      fileRetention: (folders) => fileRetention(folders),
      loadBackupConfig,
      windowEvents: window,
      ...options.deps,
    };
    this.onRegistered = options.onRegistered;
    this.onEnded = options.onEnded;
    this.config = this.deps.loadBackupConfig();
  }

  // True while the main screen is shown.
  setEnabled(enabled: boolean): void {
    if (enabled === this.enabled) return;
    this.enabled = enabled;
    const generation = ++this.generation;
    if (!enabled) {
      this.deps.windowEvents.removeEventListener(BACKUP_CONFIG_CHANGED, this.onConfigChanged);
      this.deps.windowEvents.removeEventListener('storage', this.onStorage);
      const unlisteners = this.unlisteners;
      this.unlisteners = [];
      for (const unlisten of unlisteners) unlisten();
      this.deps.setListenerHealth('files', false);
      return;
    }
    if (!this.deps.isDesktopShell) return;
    this.deps.windowEvents.addEventListener(BACKUP_CONFIG_CHANGED, this.onConfigChanged);
    this.deps.windowEvents.addEventListener('storage', this.onStorage);
    // Configuration events were not heard while disabled.
    this.config = this.deps.loadBackupConfig();
    this.handOverSchedule();
    void this.subscribe(generation);
  }

  dispose(): void {
    this.setEnabled(false);
  }

  get isBusy(): boolean {
    return this.busy;
  }

  get run(): ScheduledRun | null {
    return this.currentRun;
  }

  private handOverSchedule(): void {
    if (!this.enabled || !this.deps.isDesktopShell) return;
    this.deps.invoke('update_backup_schedule', { input: backupScheduleInput(this.config) }).catch(() => undefined);
  }

  private readonly onConfigChanged = (event: Event): void => {
    const detail = (event as CustomEvent<unknown>).detail;
    this.config = asPayloadRecord(detail) ? (detail as BackupConfig) : this.deps.loadBackupConfig();
    this.handOverSchedule();
  };

  private readonly onStorage = (event: Event): void => {
    if ((event as StorageEvent).key !== BACKUP_CONFIG_KEY) return;
    this.config = this.deps.loadBackupConfig();
    this.handOverSchedule();
  };

  private async subscribe(generation: number): Promise<void> {
    const handlers: [string, (payload: unknown) => Promise<void> | void][] = [
      ['backup-progress', (payload) => this.onProgress(payload)],
      ['backup-complete', (payload) => this.onComplete(payload)],
      ['backup-sts-expired', (payload) => this.onStsExpired(payload)],
      ['scheduled-backup-trigger', () => this.onTrigger()],
    ];
    const made = await listenToAll(
      this.deps,
      'files',
      '文件定时任务监听失败',
      handlers.map(([event, handler]) => [event, (payload: unknown) => this.guarded(generation, () => handler(payload))]),
      () => generation === this.generation,
    );
    if (made) this.unlisteners = made;
  }

  private guarded(generation: number, handle: () => Promise<void> | void): void {
    if (generation !== this.generation) return;
    Promise.resolve()
      .then(handle)
      .catch((failure) => console.error('scheduled file backup handler failed', failure));
  }

  private error(message: string): void {
    this.deps.dispatch(SCHEDULED_BACKUP_ERROR, message);
  }

  // The page's line first, then the status; `error` null for a run that went through.
  private ended(error: string | null, message: string | null = error, recordWaiting = false): void {
    if (message !== null) this.error(message);
    this.onEnded?.({ error, recordWaiting });
  }

  private async onTrigger(): Promise<void> {
    // The trigger's payload is not trusted: the stored record decides.
    const config = this.deps.loadBackupConfig();
    if (!config.scheduleEnabled || config.sourceFolders.length === 0) return;
    if (!this.enabled || !this.deps.isDesktopShell) return;
    if (this.busy) {
      if (!(await this.releaseLostRun())) return;
      if (!this.enabled || this.busy) return;
    }
    const now = this.deps.now();
    const minute = minuteOf(now);
    if (minute === this.lastTriggerMinute) return;

    this.lastTriggerMinute = minute;
    const backupName = scheduledBackupName(new Date(now));
    this.busy = true;
    this.currentRun = null;
    const folders = config.sourceFolders;
    const pendingRetention = this.deps.fileRetention(folders);
    let run: ScheduledRun;
    // A start the native side refuses is announced there; what fails before it, here.
    let startSent = false;
    try {
      const retention = await pendingRetention;
      const credentials = await this.deps.getSts(true);
      startSent = true;
      const started = await this.deps.invoke<unknown>('start_backup', {
        paths: folders,
        backupName,
        sts: toStsInput(credentials),
        isScheduled: true,
        retention,
      });
      const taskId = payloadText(asPayloadRecord(started), 'taskId');
      run = { retention, taskId, prefix: credentials.prefix, backupName, startedAt: now, config };
    } catch (failure) {
      this.busy = false;
      this.currentRun = null;
      this.deps.recordFailureReport('backup_failed', pendingRetention);
      this.ended(errorText(failure));
      if (!startSent) this.deps.alertFailure(errorText(failure), '');
      return;
    }
    this.currentRun = run;
    this.deps.dispatch(SCHEDULED_BACKUP_STARTED, { taskId: run.taskId });
    // Events that overtook the start answer. A completion ends the run, so a renewal noted
    // before it would only resume a finished task.
    const early = this.otherCompletions.get(run.taskId);
    const expired = this.earlyExpiries.delete(run.taskId);
    if (early) await this.onComplete(early);
    else if (expired) await this.renew(run.taskId);
  }

  // A run whose completion never came (the page left, a logout, a native restart) would keep the
  // runner busy for ever; once the native side no longer lists its task, the run is over.
  private async releaseLostRun(): Promise<boolean> {
    const run = this.currentRun;
    // A start still in progress ends by its own answer.
    if (!run) return false;
    const ended = await nativeTaskEnded(this.deps.invoke, run.taskId);
    if (this.currentRun !== run) return !this.busy;
    if (!ended) return false;
    this.busy = false;
    this.currentRun = null;
    rememberInMap(this.releasedRuns, run.taskId, run, MAX_RELEASED_RUNS);
    console.warn('scheduled file backup released: its task is no longer running', run.taskId);
    return true;
  }

  private onProgress(payload: unknown): void {
    const progress = normalizeBackupProgress(payload);
    const run = this.currentRun;
    if (!progress || !run || progress.taskId !== run.taskId) return;
    rememberInMap(this.lastProgress, run.taskId, progress, MAX_KEPT_PROGRESS);
    // A "completed" or "cancelled" progress frees the runner before the completion arrives.
    this.busy = progress.status === 'uploading';
  }

  private async onComplete(payload: unknown): Promise<void> {
    const record = asPayloadRecord(payload);
    if (!record) return;
    const taskId = payloadText(record, 'taskId');
    const run = this.currentRun;
    if (!run || run.taskId !== taskId) {
      const released = this.releasedRuns.get(taskId);
      if (released) {
        this.releasedRuns.delete(taskId);
        await this.finishRun(released, record);
      } else {
        rememberInMap(this.otherCompletions, taskId, record, MAX_OTHER_COMPLETIONS);
      }
      return;
    }
    this.busy = false;
    this.currentRun = null;
    this.otherCompletions.delete(taskId);
    await this.finishRun(run, record);
  }

  private async finishRun(run: ScheduledRun, record: PayloadRecord): Promise<void> {
    const success = record.success === true;
    if (!success) this.deps.recordFailureReport('backup_failed', run.retention);
    const progress = normalizeBackupProgress(record.progress) ?? this.lastProgress.get(run.taskId) ?? null;
    if (progress) rememberInMap(this.lastProgress, run.taskId, progress, MAX_KEPT_PROGRESS);
    const error = typeof record.error === 'string' && record.error !== '' ? record.error : null;

    if (progress && ((success && progress.filesTotal >= 1) || hasUploadedSomething(progress))) {
      const runError = success
        ? null
        : (error ?? `部分文件上传失败（已完成 ${progress.filesCompleted}/${progress.filesTotal} 个文件）`);
      try {
        await this.register(run, progress, !success);
      } catch (failure) {
        this.deps.recordFailureReport('registration_failed', run.retention);
        this.ended(runError, errorText(failure), true);
        return;
      }
      this.ended(runError);
      return;
    }
    if (success) {
      this.deps.recordFailureReport('registration_failed', run.retention);
      this.ended(MISSING_PROGRESS_MESSAGE);
    } else {
      this.ended(error ?? '自动备份失败');
    }
  }

  private async register(run: ScheduledRun, progress: BackupProgressView, partial: boolean): Promise<void> {
    const registeredAt = new Date(this.deps.now());
    const storage = this.deps.localStorage();
    if (!storage) throw new Error(NO_STORAGE_MESSAGE);
    const backupId = await this.deps.registerBackup(storage, {
      fileName: run.backupName,
      ossKey: backupObjectPrefix(run.prefix, run.backupName),
      fileSize: recordedBytes(progress, !partial),
      checksumSha256: run.taskId,
      partsTotal: recordedFileCount(progress, !partial),
      complete: !partial,
      retention: run.retention,
    });
    this.deps.dispatch(BACKUP_RECORDS_CHANGED);
    this.deps.dispatch(SCHEDULED_BACKUP_COMPLETE, {
      backupId,
      completedAt: registeredAt.toISOString(),
      partial,
    });
    this.onRegistered?.();
  }

  private async onStsExpired(payload: unknown): Promise<void> {
    const taskId = payloadText(asPayloadRecord(payload), 'taskId');
    const run = this.currentRun;
    if (!run) {
      // A start is in progress: the notice may be for the task it is about to answer with.
      if (this.busy) rememberInSet(this.earlyExpiries, taskId, MAX_EARLY_EXPIRIES);
      return;
    }
    if (run.taskId === taskId) await this.renew(taskId);
  }

  private stillRunning(taskId: string): boolean {
    return this.currentRun?.taskId === taskId;
  }

  private async renew(taskId: string): Promise<void> {
    if (this.renewingTask === taskId) {
      this.renewAgain = true;
      return;
    }
    this.renewingTask = taskId;
    this.renewAgain = false;
    try {
      await renewCredentials({
        attempt: async () => {
          const credentials = await this.deps.getSts(true);
          await this.deps.invoke('resume_backup', { taskId, sts: toStsInput(credentials) });
        },
        current: () => this.stillRunning(taskId),
        takeNotice: () => {
          const again = this.renewAgain;
          this.renewAgain = false;
          return again;
        },
        retrying: (failures) => this.error(renewalRetryMessage(failures)),
        giveUp: (message) => {
          const run = this.currentRun;
          return run && run.taskId === taskId ? this.giveUpRenewal(run, message) : undefined;
        },
        sleep: (ms) => this.deps.sleep(ms),
      });
    } finally {
      if (this.renewingTask === taskId) this.renewingTask = null;
    }
  }

  private async giveUpRenewal(run: ScheduledRun, message: string): Promise<void> {
    this.deps.recordFailureReport('backup_failed', run.retention);
    this.busy = false;
    this.currentRun = null;
    const text = renewalGiveUpMessage(message);
    this.deps.alertFailure(text, run.taskId);
    const progress = this.lastProgress.get(run.taskId);
    if (progress && hasUploadedSomething(progress)) {
      try {
        await this.register(run, progress, true);
      } catch (failure) {
        this.deps.recordFailureReport('registration_failed', run.retention);
        this.ended(text, errorText(failure), true);
        return;
      }
    }
    this.ended(text);
  }
}
