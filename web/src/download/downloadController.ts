// One page instance's download task: starts it natively, follows its two events and cancels it.
// The native side runs several downloads at once and keeps one going after its page has gone,
// so only the events of the task this page started count; those that overtake the start answer
// are kept until the answer names the task.
import { errorText } from '../api/client';
import { invokeDownloadCommand } from '../api/native';
import { toDownloadStsInput, type StsCredentials } from '../api/operations';
import { asPayloadRecord, payloadText, type PayloadRecord } from '../lib/payload';
import { rememberInMap } from '../lib/boundedMemory';
import type { NativeInvoke } from '../duties/runtimeHealth';
import type { NativeListen } from '../duties/scheduledRunnerDeps';
import { isDesktopShell, listen, type UnlistenFn } from '../desktop/framework';
import { MOCK_DOWNLOAD_COMPLETE, MOCK_DOWNLOAD_PROGRESS } from '../lib/windowEvents';
import { normalizeDownloadProgress, type DownloadProgressView } from './downloadProgress';
import type { DownloadFileItem } from './downloadRows';

export interface DownloadCompletion {
  taskId: string;
  success: boolean;
  error?: string;
}

export interface DownloadTaskState {
  taskId: string | null;
  progress: DownloadProgressView | null;
  isRunning: boolean;
  error: string | null;
  lastResult: DownloadCompletion | null;
}

export interface DownloadControllerDeps {
  isDesktopShell: boolean;
  invoke: NativeInvoke;
  listen: NativeListen;
  // Where the stand-in events arrive outside the desktop shell: the page's window.
  windowEvents: EventTarget;
}

export const IDLE_DOWNLOAD: Readonly<DownloadTaskState> = Object.freeze({
  taskId: null,
  progress: null,
  isRunning: false,
  error: null,
  lastResult: null,
});

export const DOWNLOAD_FAILED_MESSAGE = '下载失败';
export const NO_TASK_ID_MESSAGE = '下载启动失败';
const MAX_EARLY_TASKS = 8;

export function defaultDownloadDeps(): DownloadControllerDeps {
  return { isDesktopShell, invoke: invokeDownloadCommand, listen, windowEvents: window };
}

interface EarlyEvents {
  progress?: DownloadProgressView;
  completion?: DownloadCompletion;
}

function readCompletion(record: PayloadRecord): DownloadCompletion {
  const completion: DownloadCompletion = { taskId: payloadText(record, 'taskId'), success: record.success === true };
  if (typeof record.error === 'string') completion.error = record.error;
  return completion;
}

export class DownloadController {
  private readonly deps: DownloadControllerDeps;
  private state: DownloadTaskState = { ...IDLE_DOWNLOAD };
  private readonly listeners = new Set<() => void>();
  private runNumber = 0;
  // The task whose events count; null while none is followed.
  private followed: string | null = null;
  private starting = false;
  private readonly early = new Map<string, EarlyEvents>();
  private subscription: Promise<void> | null = null;
  private removals: (() => void)[] = [];
  // Moves on at each dispose, so listeners made for an earlier mount are let go.
  private epoch = 0;

  constructor(deps: Partial<DownloadControllerDeps> = {}) {
    this.deps = { ...defaultDownloadDeps(), ...deps };
  }

  // For React's useSyncExternalStore: the same object until the next change.
  readonly subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => {
      this.listeners.delete(listener);
    };
  };

  readonly getState = (): DownloadTaskState => this.state;

  private update(changes: Partial<DownloadTaskState>): void {
    this.state = { ...this.state, ...changes };
    for (const listener of [...this.listeners]) listener();
  }

  // Resolves to the task id; a refusal is stored as `error` and passed on.
  readonly startDownload = async (
    items: readonly DownloadFileItem[],
    saveDir: string,
    credentials: StsCredentials,
  ): Promise<string> => {
    const run = ++this.runNumber;
    const superseded = () => run !== this.runNumber;
    this.followed = null;
    this.early.clear();
    this.starting = true;
    this.update({ ...IDLE_DOWNLOAD, isRunning: true });
    let taskId: string;
    try {
      // In place before the command runs: the task's first events can come before its answer.
      await this.ensureSubscribed();
      // The page went meanwhile: nothing is started for it.
      if (superseded()) return '';
      const answer = await this.deps.invoke<unknown>('start_download', {
        files: items.map((item) => ({ ...item })),
        saveDir,
        sts: toDownloadStsInput(credentials),
      });
      taskId = payloadText(asPayloadRecord(answer), 'taskId');
      // Without its id the task's events could never be told from another's.
      if (taskId === '') throw new Error(NO_TASK_ID_MESSAGE);
    } catch (failure) {
      if (!superseded()) {
        this.starting = false;
        this.update({ isRunning: false, error: errorText(failure) });
      }
      throw failure;
    }
    if (superseded()) return taskId;
    this.starting = false;
    this.followed = taskId;
    this.update({ taskId });
    const early = this.early.get(taskId);
    this.early.clear();
    if (early?.progress) this.update({ progress: early.progress });
    if (early?.completion) this.onCompletion(early.completion);
    return taskId;
  };

  // The run ends only when its completion arrives; a refusal (the task already gone) is ignored.
  readonly cancelDownload = async (): Promise<void> => {
    const { taskId } = this.state;
    if (!taskId) return;
    await this.deps.invoke('cancel_download', { taskId }).catch(() => undefined);
  };

  readonly reset = (): void => {
    this.runNumber += 1;
    this.starting = false;
    this.followed = null;
    this.early.clear();
    this.update({ ...IDLE_DOWNLOAD });
  };

  // The page instance ends: its listeners go, a running native task goes on. A later start
  // (a remount of the same instance) listens again.
  readonly dispose = (): void => {
    this.epoch += 1;
    this.runNumber += 1;
    this.starting = false;
    this.followed = null;
    this.subscription = null;
    for (const remove of this.removals.splice(0)) remove();
  };

  // Once per instance; a failure is tried again at the next start.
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
    const epoch = this.epoch;
    if (!this.deps.isDesktopShell) {
      const target = this.deps.windowEvents;
      const detailOf = (event: Event) => (event as CustomEvent<unknown>).detail;
      const onProgress = (event: Event) => this.onProgress(detailOf(event), true);
      const onComplete = (event: Event) => this.onComplete(detailOf(event), true);
      target.addEventListener(MOCK_DOWNLOAD_PROGRESS, onProgress);
      target.addEventListener(MOCK_DOWNLOAD_COMPLETE, onComplete);
      this.removals.push(
        () => target.removeEventListener(MOCK_DOWNLOAD_PROGRESS, onProgress),
        () => target.removeEventListener(MOCK_DOWNLOAD_COMPLETE, onComplete),
      );
      return;
    }
    const made: UnlistenFn[] = [];
    try {
      made.push(await this.deps.listen('download-progress', (payload) => this.onProgress(payload, false)));
      made.push(await this.deps.listen('download-complete', (payload) => this.onComplete(payload, false)));
    } catch (failure) {
      for (const unlisten of made) unlisten();
      throw failure;
    }
    // The page went while the listeners were being made.
    if (epoch !== this.epoch) for (const unlisten of made) unlisten();
    else this.removals.push(...made);
  }

  // The task an event is of: its own id, or for a stand-in event without one, the followed task.
  private taskOf(taskId: string, standIn: boolean): string {
    return taskId === '' && standIn && this.followed !== null ? this.followed : taskId;
  }

  private onProgress(payload: unknown, standIn: boolean): void {
    const progress = normalizeDownloadProgress(payload);
    if (!progress) return;
    const taskId = this.taskOf(progress.taskId, standIn);
    if (taskId !== '' && taskId === this.followed) this.update({ progress });
    else if (this.starting && taskId !== '') this.remember(taskId, { progress });
  }

  private onComplete(payload: unknown, standIn: boolean): void {
    const record = asPayloadRecord(payload);
    if (!record) return;
    const completion = readCompletion(record);
    completion.taskId = this.taskOf(completion.taskId, standIn);
    if (completion.taskId === '') return;
    if (completion.taskId === this.followed) this.onCompletion(completion);
    else if (this.starting) this.remember(completion.taskId, { completion });
  }

  private remember(taskId: string, events: EarlyEvents): void {
    rememberInMap(this.early, taskId, { ...this.early.get(taskId), ...events }, MAX_EARLY_TASKS);
  }

  private onCompletion(completion: DownloadCompletion): void {
    this.followed = null;
    this.update({
      isRunning: false,
      lastResult: completion,
      error: completion.success ? null : completion.error || DOWNLOAD_FAILED_MESSAGE,
    });
  }
}
