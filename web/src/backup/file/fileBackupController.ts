// The page's one store for manual file backups, shared by the backup page and the page root: it
// starts a native task, follows its events, renews expired credentials and resumes the task, and
// retries the failed files of earlier runs on its own, waiting longer after each failed attempt.
import { errorText } from '../../api/client';
import { invokeBackupCommand } from '../../api/native';
import { toStsInput, type StsCredentials } from '../../api/operations';
import type { UnlistenFn } from '../../desktop/framework';
import { manualBackupName } from '../../lib/format';
import { BACKUP_RECORDS_CHANGED, MOCK_BACKUP_COMPLETE, MOCK_BACKUP_PROGRESS } from '../../lib/windowEvents';
import { asPayloadRecord, payloadNumber, payloadText, type PayloadRecord } from '../../lib/payload';
import { hasUploadedSomething, normalizeBackupProgress, type BackupProgressView } from './backupProgress';
import { rememberInMap, rememberInSet } from '../../lib/boundedMemory';
import { renewalGiveUpMessage, renewalRetryMessage, renewCredentials } from './credentialRenewal';
import { BACKUP_CANCELLED_TEXT, cancelledMessage, fileBackupRegistration } from './fileBackupOutcome';
import { nativeTaskEnded } from '../../duties/runtimeHealth';
import { fileRetention, type BackupRetention } from '../../lib/retentionGroups';
import { NO_STORAGE_MESSAGE } from './scheduledFileBackupRunner';
import { defaultScheduledRunnerDeps, type ScheduledRunnerDeps } from '../../duties/scheduledRunnerDeps';
import { StartGuard } from '../shared/startGuard';

// A `backup-complete` payload, or the controller's own record of a run it gave up.
export interface BackupCompletion {
  taskId: string;
  success: boolean;
  error?: string;
  // The payload's progress, else the last one seen of the task.
  progress: BackupProgressView | null;
}

export interface ManualBackupState {
  generation: number;
  taskId: string | null;
  progress: BackupProgressView | null;
  isRunning: boolean;
  error: string | null;
  lastResult: BackupCompletion | null;
  // Null for automatic retries.
  backupName: string | null;
  prefix: string | null;
  retention?: BackupRetention;
}

export interface RetryableFileBackup {
  taskId: string;
  backupName: string;
  storagePrefix: string;
  backupKey: string;
  failedFiles: number;
  retention: BackupRetention | null;
}

export interface FileBackupControllerDeps extends Omit<ScheduledRunnerDeps, 'setListenerHealth'> {
  fileRetention(folders: readonly string[]): Promise<BackupRetention>;
  // Where the stand-in events arrive outside the desktop shell: the page's window.
  windowEvents: EventTarget;
  // Gives the function that stops the timer.
  startTimer(ms: number, callback: () => void): () => void;
}

export const INITIAL_BACKUP_STATE: Readonly<ManualBackupState> = Object.freeze({
  generation: 0,
  taskId: null,
  progress: null,
  isRunning: false,
  error: null,
  lastResult: null,
  backupName: null,
  prefix: null,
});

export const BACKUP_FAILED_MESSAGE = '备份失败';
export const RETRY_START_WARNING = 'Automatic failed-file backup retry did not start:';
export const RETRY_SCAN_WARNING = 'Unable to scan failed file backups for automatic retry:';

const MAX_EARLY_TASKS = 32;
const MAX_EXPIRY_NOTICES = 32;
export const RETRY_BASE_DELAY_MS = 5 * 60_000;
// How often a retried task whose completion has not come is looked for among the native tasks.
export const LOST_COMPLETION_CHECK_MS = 60_000;
export const LOST_COMPLETION_MESSAGE = '备份任务已结束，但未收到完成通知';
export const RETRY_MAX_DELAY_MS = 24 * 60 * 60_000;

// A task whose retry failed n times waits 5 min, doubled with each further failure, at most a day.
export function automaticRetryDelay(attempts: number): number {
  return Math.min(RETRY_BASE_DELAY_MS * 2 ** Math.max(attempts - 1, 0), RETRY_MAX_DELAY_MS);
}

export function defaultFileBackupDeps(): FileBackupControllerDeps {
  // The listener health belongs to the scheduled runner.
  const { setListenerHealth: _unused, ...deps } = defaultScheduledRunnerDeps(invokeBackupCommand);
  return {
    ...deps,
    fileRetention: (folders) => fileRetention(folders),
    windowEvents: window,
    startTimer: (ms, callback) => {
      const id = setTimeout(callback, ms);
      return () => clearTimeout(id);
    },
  };
}

function readRetention(value: unknown): BackupRetention | null {
  const record = asPayloadRecord(value);
  const installationId = payloadText(record, 'installationId');
  const group = payloadText(record, 'group');
  return installationId !== '' && group !== '' ? { installationId, group } : null;
}

export function readRetryableFileBackups(value: unknown): RetryableFileBackup[] {
  if (!Array.isArray(value)) return [];
  return value.flatMap((entry): RetryableFileBackup[] => {
    const record = asPayloadRecord(entry);
    const taskId = payloadText(record, 'taskId');
    if (taskId === '') return [];
    return [
      {
        taskId,
        backupName: payloadText(record, 'backupName'),
        storagePrefix: payloadText(record, 'storagePrefix'),
        backupKey: payloadText(record, 'backupKey'),
        failedFiles: payloadNumber(record, 'failedFiles'),
        retention: readRetention(record?.retention),
      },
    ];
  });
}

function readCompletion(record: PayloadRecord, progress: BackupProgressView | null): BackupCompletion {
  const completion: BackupCompletion = {
    taskId: payloadText(record, 'taskId'),
    success: record.success === true,
    progress,
  };
  if (typeof record.error === 'string') completion.error = record.error;
  return completion;
}

function failureMessage(error: string | undefined, progress: BackupProgressView | null): string {
  return error === BACKUP_CANCELLED_TEXT ? cancelledMessage(progress) : error || BACKUP_FAILED_MESSAGE;
}

interface EarlyEvents {
  progress?: BackupProgressView;
  completion?: BackupCompletion;
}

interface RetryAttempts {
  failures: number;
  notBefore: number;
}

export class FileBackupController {
  private readonly deps: FileBackupControllerDeps;
  private state: ManualBackupState = { ...INITIAL_BACKUP_STATE };
  private readonly listeners = new Set<() => void>();
  private readonly startGuard = new StartGuard(() => this.notify());

  // The last run number taken; `state.generation` may lag behind it after a `reset`.
  private runNumber = 0;
  private followed: string | null = null;
  private starting = false;
  private readonly early = new Map<string, EarlyEvents>();
  private readonly expiryNotices = new Set<string>();
  private readonly waiters = new Map<string, (completion: BackupCompletion) => void>();
  // The running renewal; its task id moves on when the resume answers with another one.
  private renewal: { generation: number; taskId: string } | null = null;
  private subscription: Promise<void> | null = null;

  private scan: Promise<void> | null = null;
  private readonly retries = new Map<string, RetryAttempts>();
  private retryTimer: { at: number; stop: () => void } | null = null;

  constructor(deps: Partial<FileBackupControllerDeps> = {}) {
    this.deps = { ...defaultFileBackupDeps(), ...deps };
  }

  // For React's useSyncExternalStore: the same object until the next change.
  readonly subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => {
      this.listeners.delete(listener);
    };
  };

  readonly getState = (): ManualBackupState => this.state;

  // From a manual start's first step until it has answered; the run is marked running only once
  // its credentials are in. A snapshot of its own, for React's useSyncExternalStore.
  readonly isStarting = (): boolean => this.startGuard.isHeld();

  // A second start while one is under way does nothing and gives `idle`.
  readonly guardStart = <T>(start: () => Promise<T>, idle: T): Promise<T> => this.startGuard.run(start, idle);

  private notify(): void {
    for (const listener of [...this.listeners]) listener();
  }

  private setState(next: ManualBackupState): void {
    this.state = next;
    this.notify();
  }

  private update(changes: Partial<ManualBackupState>): void {
    this.setState({ ...this.state, ...changes });
  }

  readonly startBackup = async (
    folders: readonly string[],
    credentials: StsCredentials,
    backupName: string,
  ): Promise<string> => {
    const generation = ++this.runNumber;
    this.setState({
      ...INITIAL_BACKUP_STATE,
      generation,
      isRunning: true,
      backupName,
      prefix: credentials.prefix,
    });
    this.followed = null;
    this.expiryNotices.clear();
    this.starting = true;
    const superseded = () => generation !== this.runNumber;

    let taskId: string;
    try {
      const retention = await this.deps.fileRetention(folders);
      if (superseded()) return '';
      this.update({ retention });
      await this.ensureSubscribed();
      const started = await this.deps.invoke<unknown>('start_backup', {
        paths: [...folders],
        backupName,
        sts: toStsInput(credentials),
        retention,
      });
      taskId = payloadText(asPayloadRecord(started), 'taskId');
    } catch (failure) {
      if (superseded()) return '';
      this.starting = false;
      this.followed = null;
      this.update({ isRunning: false, error: errorText(failure) });
      throw failure;
    }
    if (superseded()) {
      this.deps.invoke('cancel_backup', { taskId }).catch(() => undefined);
      return taskId;
    }

    this.starting = false;
    this.followed = taskId;
    this.update({ taskId });
    const early = this.early.get(taskId);
    this.early.delete(taskId);
    if (early?.progress) this.update({ progress: early.progress });
    if (early?.completion) this.onCompletion(early.completion);
    // A completion ends the run: a notice before it would only resume a finished task.
    else if (this.expiryNotices.delete(taskId)) void this.renew(taskId);
    return taskId;
  };

  readonly cancelBackup = async (): Promise<void> => {
    const { taskId } = this.state;
    if (!taskId) return;
    await this.deps.invoke('cancel_backup', { taskId }).catch(() => undefined);
  };

  readonly reset = (): void => {
    this.runNumber += 1;
    this.starting = false;
    this.followed = null;
    this.expiryNotices.clear();
    this.setState({ ...INITIAL_BACKUP_STATE, generation: this.state.generation });
  };

  readonly reportError = (message: string, generation?: number): void => {
    if (generation !== undefined && generation !== this.state.generation) return;
    this.update({ error: message, isRunning: false });
  };

  // Going offline makes every known task due again (the network may have caused its failures);
  // the failure counts stay, so a task that keeps failing still waits longer each time.
  readonly resetAutomaticRetryAttempts = (): void => {
    for (const attempts of this.retries.values()) attempts.notBefore = 0;
    this.retryTimer?.stop();
    this.retryTimer = null;
  };

  readonly retryFailedBackups = (): Promise<void> => {
    if (this.scan) return this.scan;
    if (!this.deps.isDesktopShell || this.state.isRunning) return Promise.resolve();
    const scan = this.runScan().finally(() => {
      if (this.scan === scan) this.scan = null;
    });
    this.scan = scan;
    return scan;
  };

  // Once, on the first start or retry; a failure is tried again at the next one.
  private ensureSubscribed(): Promise<void> {
    if (!this.subscription) {
      this.subscription = this.subscribeToEvents().catch((failure: unknown) => {
        this.subscription = null;
        throw failure;
      });
    }
    return this.subscription;
  }

  private async subscribeToEvents(): Promise<void> {
    const handlers: [string, (payload: unknown) => void][] = [
      ['backup-progress', (payload) => this.onProgress(payload)],
      ['backup-complete', (payload) => this.onComplete(payload)],
      ['backup-sts-expired', (payload) => this.onStsExpired(payload)],
    ];
    if (!this.deps.isDesktopShell) {
      const detailOf = (event: Event) => (event as CustomEvent<unknown>).detail;
      this.deps.windowEvents.addEventListener(MOCK_BACKUP_PROGRESS, (event) => this.onProgress(detailOf(event)));
      this.deps.windowEvents.addEventListener(MOCK_BACKUP_COMPLETE, (event) => this.onComplete(detailOf(event)));
      return;
    }
    const made: UnlistenFn[] = [];
    try {
      for (const [event, handler] of handlers) made.push(await this.deps.listen(event, handler));
    } catch (failure) {
      for (const unlisten of made) unlisten();
      throw failure;
    }
  }

  private remember(taskId: string, events: EarlyEvents): void {
    rememberInMap(this.early, taskId, { ...this.early.get(taskId), ...events }, MAX_EARLY_TASKS);
  }

  private onProgress(payload: unknown): void {
    const progress = normalizeBackupProgress(payload);
    if (!progress) return;
    if (progress.taskId === '') return;
    if (progress.taskId === this.followed) this.update({ progress });
    else this.remember(progress.taskId, { progress });
  }

  private lastProgressOf(taskId: string): BackupProgressView | null {
    if (taskId === this.followed) return this.state.progress;
    return this.early.get(taskId)?.progress ?? null;
  }

  private onComplete(payload: unknown): void {
    const record = asPayloadRecord(payload);
    if (!record) return;
    const taskId = payloadText(record, 'taskId');
    const progress = normalizeBackupProgress(record.progress) ?? this.lastProgressOf(taskId);
    this.onCompletion(readCompletion(record, progress));
  }

  private onCompletion(completion: BackupCompletion): void {
    const { taskId } = completion;
    const waiter = this.waiters.get(taskId);
    if (waiter) {
      this.waiters.delete(taskId);
      waiter(completion);
    }
    if (taskId !== this.followed) {
      if (taskId !== '') this.remember(taskId, { completion });
      return;
    }
    if (!completion.success) this.deps.recordFailureReport('backup_failed', this.state.retention ?? 'client');
    const progress = completion.progress ?? this.state.progress;
    this.update({
      isRunning: false,
      lastResult: completion,
      progress,
      error: completion.success ? null : failureMessage(completion.error, progress),
    });
  }

  private onStsExpired(payload: unknown): void {
    const taskId = payloadText(asPayloadRecord(payload), 'taskId');
    if (taskId !== '' && taskId === this.followed) void this.renew(taskId);
    else if (this.starting) rememberInSet(this.expiryNotices, taskId, MAX_EXPIRY_NOTICES);
  }

  private async renew(taskId: string): Promise<void> {
    const generation = this.runNumber;
    if (this.renewal?.generation === generation && this.renewal.taskId === taskId) {
      rememberInSet(this.expiryNotices, taskId, MAX_EXPIRY_NOTICES);
      return;
    }
    const renewal = { generation, taskId };
    this.renewal = renewal;
    const current = () => generation === this.runNumber && this.followed === renewal.taskId;
    try {
      await renewCredentials({
        current,
        takeNotice: () => this.expiryNotices.delete(renewal.taskId),
        startPass: () => this.update({ error: null, isRunning: true }),
        attempt: async () => {
          const credentials = await this.deps.getSts(true);
          if (!current()) return;
          const answer = await this.deps.invoke<unknown>('resume_backup', {
            taskId: renewal.taskId,
            sts: toStsInput(credentials),
            retryFailed: false,
          });
          if (!current()) return;
          renewal.taskId = payloadText(asPayloadRecord(answer), 'taskId') || renewal.taskId;
          this.followed = renewal.taskId;
          this.update({ taskId: renewal.taskId, prefix: credentials.prefix });
        },
        retrying: (failures) => this.update({ error: renewalRetryMessage(failures) }),
        giveUp: (message) => this.giveUpRenewal(renewal.taskId, message),
        sleep: (ms) => this.deps.sleep(ms),
      });
    } catch (failure) {
      console.error('credential renewal failed', failure);
    } finally {
      if (this.renewal === renewal) this.renewal = null;
    }
  }

  private giveUpRenewal(taskId: string, message: string): void {
    this.deps.recordFailureReport('backup_failed', this.state.retention ?? 'client');
    const error = renewalGiveUpMessage(message);
    const result: BackupCompletion = { taskId, success: false, error, progress: this.state.progress };
    this.update({ isRunning: false, error, lastResult: result });
    const waiter = this.waiters.get(taskId);
    this.waiters.delete(taskId);
    waiter?.(result);
  }

  private async runScan(): Promise<void> {
    let credentials: StsCredentials;
    let entries: RetryableFileBackup[];
    try {
      await this.ensureSubscribed();
      credentials = await this.deps.getSts(true);
      const listed = await this.deps.invoke<unknown>('list_retryable_file_backups', {
        storagePrefix: credentials.prefix,
      });
      entries = readRetryableFileBackups(listed);
    } catch (failure) {
      console.warn(RETRY_SCAN_WARNING, failure);
      // The service may be what failed (an outage that stopped a run): nothing else calls the
      // retry when it comes back without the network having gone away.
      this.planScanAt(this.deps.now() + RETRY_BASE_DELAY_MS);
      return;
    }
    // Counted from here: the root resets the controller when it registers the run that just
    // ended, which is while this scan asks for the list; only a start or reset among the
    // retries stops them.
    const scanNumber = this.runNumber;
    // Tasks no longer listed are done with (or gone).
    const listedIds = new Set(entries.map((entry) => entry.taskId));
    for (const taskId of [...this.retries.keys()]) if (!listedIds.has(taskId)) this.retries.delete(taskId);

    for (const entry of entries) {
      if (this.runNumber !== scanNumber || this.state.isRunning) break;
      if ((this.retries.get(entry.taskId)?.notBefore ?? 0) > this.deps.now()) continue;
      // Counted when tried, whatever the outcome: a task still listed after a success waits too.
      const failures = (this.retries.get(entry.taskId)?.failures ?? 0) + 1;
      this.retries.set(entry.taskId, { failures, notBefore: this.deps.now() + automaticRetryDelay(failures) });
      await this.retryEntry(entry, credentials, scanNumber);
    }
    this.planNextScan(entries);
  }

  private async retryEntry(entry: RetryableFileBackup, credentials: StsCredentials, scanNumber: number) {
    const { taskId } = entry;
    const completed = new Promise<BackupCompletion>((resolve) => this.waiters.set(taskId, resolve));
    this.followed = taskId;
    this.early.delete(taskId);
    const state: ManualBackupState = {
      generation: this.state.generation,
      taskId,
      progress: null,
      isRunning: true,
      error: null,
      lastResult: null,
      backupName: null,
      prefix: credentials.prefix,
    };
    if (entry.retention) state.retention = entry.retention;
    this.setState(state);
    try {
      await this.deps.invoke('resume_backup', { taskId, sts: toStsInput(credentials), retryFailed: true });
      const completion = await this.completionOf(taskId, completed);
      const progress = completion.progress;
      if (progress && hasUploadedSomething(progress)) {
        const storage = this.deps.localStorage();
        if (!storage) throw new Error(NO_STORAGE_MESSAGE);
        await this.deps.registerBackup(
          storage,
          fileBackupRegistration(
            { backupName: entry.backupName, ossKey: entry.backupKey, taskId, retention: entry.retention },
            progress,
            completion.success,
          ),
        );
        this.deps.dispatch(BACKUP_RECORDS_CHANGED);
      }
    } catch (failure) {
      this.waiters.delete(taskId);
      console.warn(RETRY_START_WARNING, failure);
    } finally {
      if (this.followed === taskId) this.followed = null;
      if (this.runNumber === scanNumber) this.update({ isRunning: false });
    }
  }

  // A completion lost on the way (the native side restarted) must not hold the retry for ever:
  // once the native side no longer lists the task, its last progress stands for the completion.
  private async completionOf(taskId: string, completed: Promise<BackupCompletion>): Promise<BackupCompletion> {
    let settled = false;
    const lost = (async (): Promise<BackupCompletion> => {
      for (;;) {
        await this.deps.sleep(LOST_COMPLETION_CHECK_MS);
        if (settled) return completed;
        if (await nativeTaskEnded(this.deps.invoke, taskId)) {
          if (settled) return completed;
          this.waiters.delete(taskId);
          const progress = this.followed === taskId ? this.state.progress : null;
          return { taskId, success: false, error: LOST_COMPLETION_MESSAGE, progress };
        }
      }
    })();
    try {
      return await Promise.race([completed, lost]);
    } finally {
      settled = true;
    }
  }

  // One timer, for the listed task that is due first.
  private planNextScan(entries: readonly RetryableFileBackup[]): void {
    const now = this.deps.now();
    const waits = entries
      .map((entry) => this.retries.get(entry.taskId)?.notBefore ?? 0)
      .filter((notBefore) => notBefore > now);
    if (waits.length > 0) this.planScanAt(Math.min(...waits));
  }

  private planScanAt(at: number): void {
    const now = this.deps.now();
    if (this.retryTimer && this.retryTimer.at <= at) return;
    this.retryTimer?.stop();
    const timer = {
      at,
      stop: this.deps.startTimer(at - now, () => {
        if (this.retryTimer === timer) this.retryTimer = null;
        void this.retryFailedBackups();
      }),
    };
    this.retryTimer = timer;
  }
}

export interface ManualStartDeps {
  getSts: FileBackupControllerDeps['getSts'];
  fileRetention: FileBackupControllerDeps['fileRetention'];
  recordFailureReport: FileBackupControllerDeps['recordFailureReport'];
  now(): number;
}

// The page's "立即备份": names the run, fetches credentials and starts it. Gives the message to
// show, or null; nothing happens without folders or while a run is starting or going on.
export function startManualBackup(
  controller: Pick<FileBackupController, 'startBackup' | 'getState' | 'guardStart'>,
  folders: readonly string[],
  deps: ManualStartDeps,
): Promise<string | null> {
  if (folders.length === 0 || controller.getState().isRunning) return Promise.resolve(null);
  return controller.guardStart(async () => {
    const backupName = manualBackupName(new Date(deps.now()));
    try {
      const credentials = await deps.getSts(true);
      await controller.startBackup(folders, credentials, backupName);
      return null;
    } catch (failure) {
      deps.recordFailureReport('backup_failed', deps.fileRetention(folders));
      return errorText(failure);
    }
  }, null);
}
