// One manual database backup at a time: starts or resumes a native task, follows its progress
// and completion, and cancels it. A store for useSyncExternalStore.
import { errorText } from '../../api/client';
import type { StsInput } from '../../api/operations';
import type { UnlistenFn } from '../../desktop/framework';
import { rememberInMap } from '../../lib/boundedMemory';
import {
  DB_COMPLETE_EVENT,
  DB_PROGRESS_EVENT,
  normalizeDbCompletion,
  normalizeDbProgress,
  resumeDbBackupTask,
  startDbBackupTask,
  type DbBackupCompletion,
  type DbBackupProgress,
} from './dbBackupTasks';
import type { NativeInvoke } from '../../duties/runtimeHealth';
import type { NativeListen } from '../../duties/scheduledRunnerDeps';

export interface DbBackupRunState {
  taskId: string | null;
  progress: DbBackupProgress | null;
  isRunning: boolean;
  error: string | null;
  lastResult: DbBackupCompletion | null;
  // A cancel was pressed and the run has not ended yet.
  cancelling: boolean;
}

export interface DbBackupRunDeps {
  isDesktopShell: boolean;
  invoke: NativeInvoke;
  listen: NativeListen;
}

export interface DbBackupRunOptions {
  // Called once the completion of the followed task has been applied.
  onComplete?(completion: DbBackupCompletion): void;
}

export const DB_BACKUP_FAILED_MESSAGE = '数据库备份失败';
// Completions of tasks not followed (scheduled runs; those that overtake the start answer).
export const MAX_FOREIGN_COMPLETIONS = 32;

export const DB_BACKUP_CANCELLED_TEXT = '备份已取消';

const IDLE: DbBackupRunState = {
  taskId: null,
  progress: null,
  isRunning: false,
  error: null,
  lastResult: null,
  cancelling: false,
};

export class DbBackupRun {
  private state: DbBackupRunState = IDLE;
  private readonly subscribers = new Set<() => void>();
  // The task whose events apply and a cancel goes to; null while a start waits for SQL Server.
  private currentTaskId: string | null = null;
  private readonly foreign = new Map<string, DbBackupCompletion>();
  private unlisteners: UnlistenFn[] = [];
  // False while the tab is away: nothing is listened to then.
  private attached = true;
  // Bumped by every start, resume and reset: a step of an older one stops there.
  private generation = 0;

  constructor(
    private readonly deps: DbBackupRunDeps,
    private readonly options: DbBackupRunOptions = {},
  ) {}

  getState = (): DbBackupRunState => this.state;

  subscribe = (listener: () => void): (() => void) => {
    this.subscribers.add(listener);
    return () => {
      this.subscribers.delete(listener);
    };
  };

  private set(patch: Partial<DbBackupRunState>): void {
    this.state = { ...this.state, ...patch };
    for (const listener of [...this.subscribers]) listener();
  }

  startBackup(sourceId: string, kind: string, backupName: string, sts: StsInput): Promise<string> {
    this.set({ error: null, lastResult: null, progress: null, isRunning: true });
    this.currentTaskId = null;
    return this.run(() => startDbBackupTask(this.deps.invoke, { sourceId, kind, backupName, sts }));
  }

  // Keeps the progress shown; the task id is known before the call, so cancelling works at once.
  resumeBackup(taskId: string, sts: StsInput): Promise<string> {
    this.set({ error: null, lastResult: null, isRunning: true, taskId, cancelling: false });
    this.currentTaskId = taskId;
    return this.run(() => resumeDbBackupTask(this.deps.invoke, taskId, sts));
  }

  private async run(call: () => Promise<string>): Promise<string> {
    const generation = ++this.generation;
    let taskId: string;
    try {
      // Listening first: the task may end before its start answers.
      await this.listen(generation);
      taskId = await call();
    } catch (failure) {
      if (generation === this.generation) this.set({ isRunning: false, cancelling: false, error: errorText(failure) });
      throw failure;
    }
    if (generation !== this.generation) return taskId;
    // Pressed while the start had no task yet: sent now, so the task stops before its first part.
    if (this.state.cancelling && this.currentTaskId === null) void this.sendCancel(taskId);
    this.currentTaskId = taskId;
    this.set({ taskId });
    const early = this.foreign.get(taskId);
    if (early) {
      this.foreign.delete(taskId);
      this.apply(early);
    }
    return taskId;
  }

  private async listen(generation: number): Promise<void> {
    this.dropListeners();
    if (!this.deps.isDesktopShell || !this.attached) return;
    const made: UnlistenFn[] = [];
    try {
      made.push(await this.deps.listen(DB_PROGRESS_EVENT, (payload) => this.onProgress(payload)));
      made.push(await this.deps.listen(DB_COMPLETE_EVENT, (payload) => this.onComplete(payload)));
    } catch (failure) {
      for (const unlisten of made) unlisten();
      throw failure;
    }
    if (generation !== this.generation || !this.attached) {
      for (const unlisten of made) unlisten();
      return;
    }
    this.unlisteners = made;
  }

  private dropListeners(): void {
    const unlisteners = this.unlisteners;
    this.unlisteners = [];
    for (const unlisten of unlisteners) unlisten();
  }

  private onProgress(payload: unknown): void {
    const progress = normalizeDbProgress(payload);
    if (progress && this.currentTaskId !== null && progress.taskId === this.currentTaskId) this.set({ progress });
  }

  private onComplete(payload: unknown): void {
    const completion = normalizeDbCompletion(payload);
    if (!completion) return;
    if (this.currentTaskId !== null && completion.taskId === this.currentTaskId) this.apply(completion);
    else rememberInMap(this.foreign, completion.taskId, completion, MAX_FOREIGN_COMPLETIONS);
  }

  private apply(completion: DbBackupCompletion): void {
    // Events after this one belong to no run of this tab.
    this.currentTaskId = null;
    this.set({
      progress: completion.progress ?? this.state.progress,
      isRunning: false,
      cancelling: false,
      lastResult: completion,
      error: completion.success ? this.state.error : (completion.error ?? DB_BACKUP_FAILED_MESSAGE),
    });
    this.options.onComplete?.(completion);
  }

  // A started task is cancelled; the run ends with its (failed) completion. Before the task has
  // an id the cancel waits for it; `starting` says a start is on its way (credentials fetched).
  async cancelBackup(starting = false): Promise<void> {
    const { isRunning, cancelling } = this.state;
    if (cancelling || (!isRunning && !starting)) return;
    this.set({ cancelling: true });
    if (this.currentTaskId !== null) await this.sendCancel(this.currentTaskId);
  }

  // A cancel pressed while the credentials were fetched: the start is not sent at all.
  takeCancelBeforeStart(): boolean {
    if (!this.state.cancelling || this.currentTaskId !== null) return false;
    this.set({ cancelling: false, isRunning: false, error: DB_BACKUP_CANCELLED_TEXT });
    return true;
  }

  private async sendCancel(taskId: string): Promise<void> {
    try {
      await this.deps.invoke('cancel_db_backup', { taskId });
    } catch {
      // The completion tells how the run ended.
    }
  }

  // The run stops being followed, its task left to the native side (credentials not renewed).
  end(error: string | null = null): void {
    this.currentTaskId = null;
    this.set({ isRunning: false, cancelling: false, error: error ?? this.state.error });
  }

  reset(): void {
    this.generation += 1;
    this.currentTaskId = null;
    this.set(IDLE);
  }

  // While the tab is away no events are heard; a task that ends meanwhile is not seen.
  detach(): void {
    this.attached = false;
    this.dropListeners();
  }

  // Follows the running task again (a start still waiting keeps its own answer).
  async attach(): Promise<void> {
    if (this.attached) return;
    this.attached = true;
    if (!this.state.isRunning) return;
    try {
      await this.listen(this.generation);
    } catch (failure) {
      console.error('database backup listeners could not be set again', failure);
    }
  }
}
