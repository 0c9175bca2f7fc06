// Thin fakes of what the scheduled runners are given, for their tests: a native side whose
// events the test emits, and recorders of what the runners send to the page.
import type { StsCredentials } from '../api/operations';
import type { EventHandler, UnlistenFn } from '../desktop/framework';
import { normalizeBackupProgress, type BackupProgressView } from '../backup/file/backupProgress';
import type { FailureCode, FailureGroup } from '../duties/failureReports';
import type { ListenerKind } from '../duties/listenerHealth';
import type { RegistrationInput } from '../duties/registrationQueue';
import type { ScheduledRunnerDeps } from '../duties/scheduledRunnerDeps';

type Args = Record<string, unknown>;

export interface Deferred<T> {
  promise: Promise<T>;
  resolve(value: T): void;
  reject(reason: unknown): void;
}

export function deferred<T>(): Deferred<T> {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

// Lets every chained continuation of the runners run.
export async function settle(): Promise<void> {
  for (let i = 0; i < 30; i += 1) await Promise.resolve();
}

export function fakeNative() {
  const handlers = new Map<string, Set<EventHandler>>();
  const commands = new Map<string, (args: Args) => unknown>();
  const calls: { name: string; args: Args }[] = [];
  const subscribed: string[] = [];
  let failListenOn: string | null = null;
  const listenGate: { gate: Promise<void> | null } = { gate: null };

  return {
    commands,
    calls,
    subscribed,
    failListen(event: string | null) {
      failListenOn = event;
    },
    // Holds every listen call until the gate resolves.
    holdListen(gate: Promise<void> | null) {
      listenGate.gate = gate;
    },
    callsOf(name: string): Args[] {
      return calls.filter((call) => call.name === name).map((call) => call.args);
    },
    listenerCount(event: string): number {
      return handlers.get(event)?.size ?? 0;
    },
    emit(event: string, payload: unknown) {
      for (const handler of [...(handlers.get(event) ?? [])]) handler(payload);
    },
    invoke: async <T = unknown>(name: string, args: Args = {}): Promise<T> => {
      calls.push({ name, args });
      const handler = commands.get(name);
      if (!handler) throw `command not found: ${name}`;
      return (await handler(args)) as T;
    },
    listen: async <T = unknown>(event: string, handler: EventHandler<T>): Promise<UnlistenFn> => {
      if (listenGate.gate) await listenGate.gate;
      if (event === failListenOn) throw new Error(`listen ${event} refused`);
      subscribed.push(event);
      let set = handlers.get(event);
      if (!set) handlers.set(event, (set = new Set()));
      const own = handler as EventHandler;
      set.add(own);
      return () => {
        set.delete(own);
      };
    },
  };
}

export type FakeNative = ReturnType<typeof fakeNative>;

// A file backup's progress of task-1: every uploaded byte belongs to a completed file unless the
// fields say otherwise.
export function progressView(fields: Partial<BackupProgressView> = {}): BackupProgressView {
  const uploadedBytes = fields.uploadedBytes ?? 1000;
  return {
    ...(normalizeBackupProgress({})! as BackupProgressView),
    taskId: 'task-1',
    filesTotal: 10,
    filesCompleted: 10,
    uploadedBytes,
    completedBytes: uploadedBytes,
    totalBytes: 1000,
    partsTotal: 12,
    status: 'completed',
    ...fields,
  };
}

export const CREDENTIALS: StsCredentials = {
  accessKeyId: 'AK',
  accessKeySecret: 'SK',
  securityToken: 'ST',
  bucket: 'bucket',
  region: 'region',
  prefix: 'backups/devices/d1',
  canWrite: true,
  uploadProtocol: 'multipart-quota-v1',
  apiBase: 'https://backup.example',
  authToken: 'token-1',
};

export const STS_INPUT = {
  access_key_id: 'AK',
  access_key_secret: 'SK',
  security_token: 'ST',
  bucket: 'bucket',
  region: 'region',
  prefix: 'backups/devices/d1',
  api_base: 'https://backup.example',
  auth_token: 'token-1',
};

export interface PageRecorder {
  events: { name: string; detail: unknown }[];
  reports: { code: FailureCode; group: string }[];
  registrations: RegistrationInput[];
  health: { kind: ListenerKind; healthy: boolean }[];
  // What the runners raised as failures of scheduled runs.
  alerts: { error: string; taskId: string }[];
  errors(): unknown[];
  eventNames(): string[];
}

// Everything but the native side and the time: credentials, the queue, failure reports, events.
export function fakePage(native: FakeNative) {
  const page: PageRecorder = {
    events: [],
    reports: [],
    registrations: [],
    health: [],
    alerts: [],
    errors: () => page.events.filter((e) => e.name === 'scheduled-backup-error').map((e) => e.detail),
    eventNames: () => page.events.map((e) => e.name),
  };
  const control = {
    getSts: (() => Promise.resolve(CREDENTIALS)) as (requireWrite: boolean) => Promise<StsCredentials>,
    register: ((input: RegistrationInput) =>
      Promise.resolve(`backup-${page.registrations.length}-${input.checksumSha256}`)) as (
      input: RegistrationInput,
    ) => Promise<string>,
    storage: localStorage as Storage | null,
  };
  const deps: ScheduledRunnerDeps = {
    isDesktopShell: true,
    invoke: native.invoke,
    listen: native.listen,
    getSts: (requireWrite) => {
      if (!requireWrite) throw new Error('uploads ask with the write check');
      return control.getSts(requireWrite);
    },
    registerBackup: (_storage, input) => {
      page.registrations.push(input);
      return control.register(input);
    },
    recordFailureReport: (code: FailureCode, group: FailureGroup | PromiseLike<FailureGroup>) => {
      void Promise.resolve(group).then(
        (known) => page.reports.push({ code, group: typeof known === 'string' ? known : known.group }),
        () => page.reports.push({ code, group: 'client' }),
      );
    },
    localStorage: () => control.storage,
    now: () => Date.now(),
    sleep: (ms) => new Promise((resolve) => setTimeout(resolve, ms)),
    dispatch: (name, detail) => page.events.push({ name, detail }),
    setListenerHealth: (kind, healthy) => page.health.push({ kind, healthy }),
    alertFailure: (error, taskId) => page.alerts.push({ error, taskId }),
  };
  return { page, control, deps };
}
