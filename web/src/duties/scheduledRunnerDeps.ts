// What the two scheduled runners take from the page, injected so tests can drive them with fakes.
import { backup, oss, type StsCredentials } from '../api/operations';
import { isDesktopShell, listen, type EventHandler, type UnlistenFn } from '../desktop/framework';
import { raiseScheduledFailure } from '../alerts/scheduledFailureAlert';
import { dispatchWindowEvent } from '../lib/windowEvents';
import { recordFailureReport, type FailureCode, type FailureGroup } from './failureReports';
import { setListenerHealth, type ListenerKind } from './listenerHealth';
import { registerBackup, type RegistrationInput } from './registrationQueue';
import type { NativeInvoke } from './runtimeHealth';

export type NativeListen = <T = unknown>(event: string, handler: EventHandler<T>) => Promise<UnlistenFn>;

export interface ScheduledRunnerDeps {
  isDesktopShell: boolean;
  invoke: NativeInvoke;
  listen: NativeListen;
  // Storage credentials; uploads always ask with the write check.
  getSts(requireWrite: boolean): Promise<StsCredentials>;
  // Queues, flushes and returns the backup id (the queue's `registerBackup` with the API bound).
  registerBackup(storage: Storage, input: RegistrationInput): Promise<string>;
  recordFailureReport(code: FailureCode, group: FailureGroup | PromiseLike<FailureGroup>): unknown;
  // Null when the web view gives no local storage.
  localStorage(): Storage | null;
  now(): number;
  sleep(ms: number): Promise<void>;
  dispatch(name: string, detail?: unknown): void;
  setListenerHealth(kind: ListenerKind, healthy: boolean): void;
  // A scheduled run that failed before (or between) its native task's runs; the task id when
  // it has one.
  alertFailure(error: string, taskId: string): void;
}

function pageLocalStorage(): Storage | null {
  try {
    return window.localStorage ?? null;
  } catch {
    return null;
  }
}

export function defaultScheduledRunnerDeps(invoke: NativeInvoke): ScheduledRunnerDeps {
  return {
    isDesktopShell,
    invoke,
    listen,
    getSts: (requireWrite) => oss.getSts(requireWrite),
    registerBackup: (storage, input) => registerBackup(storage, input, backup),
    recordFailureReport,
    localStorage: pageLocalStorage,
    now: () => Date.now(),
    sleep: (ms) => new Promise((resolve) => setTimeout(resolve, ms)),
    dispatch: dispatchWindowEvent,
    setListenerHealth,
    alertFailure: (error, taskId) => raiseScheduledFailure(error, taskId, new Date()),
  };
}

// Listens to every event in order, all or none, and tells the listener health how it went: a
// failure removes those made and is logged with `failureText`. When `wanted` turned false
// meanwhile (the runner was disabled), nothing is left listening. Gives what to remove later.
export async function listenToAll(
  deps: Pick<ScheduledRunnerDeps, 'listen' | 'setListenerHealth'>,
  kind: ListenerKind,
  failureText: string,
  handlers: [string, (payload: unknown) => void][],
  wanted: () => boolean,
): Promise<UnlistenFn[] | null> {
  const made: UnlistenFn[] = [];
  try {
    for (const [event, handler] of handlers) made.push(await deps.listen(event, handler));
  } catch (failure) {
    for (const unlisten of made) unlisten();
    if (wanted()) {
      deps.setListenerHealth(kind, false);
      console.error(failureText, failure);
    }
    return null;
  }
  if (!wanted()) {
    for (const unlisten of made) unlisten();
    return null;
  }
  deps.setListenerHealth(kind, true);
  return made;
}
