import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  automaticRetryDelay,
  FileBackupController,
  INITIAL_BACKUP_STATE,
  LOST_COMPLETION_CHECK_MS,
  RETRY_SCAN_WARNING,
  RETRY_START_WARNING,
  startManualBackup,
  type ManualBackupState,
} from './fileBackupController';
import { CREDENTIALS, deferred, fakeNative, fakePage, settle, STS_INPUT } from '../../test/scheduledRunnerFakes';

const FOLDERS = ['C:\\Data', 'D:\\Docs'];
const RETENTION = Object.freeze({ installationId: 'i'.repeat(64), group: `files:${'a'.repeat(64)}` });
const NAME = '备份_20260114-093005-000-1f3a9c2e';
const MINUTE = 60_000;

function progress(taskId: string, fields: Record<string, unknown> = {}) {
  return {
    task_id: taskId,
    files_total: 10,
    files_completed: 10,
    current_file: 'a.txt',
    current_file_progress: 100,
    overall_progress: 100,
    uploaded_bytes: 1000,
    total_bytes: 1000,
    parts_total: 12,
    status: 'completed',
    ...fields,
  };
}

const ENTRY = Object.freeze({
  taskId: 'old-1',
  backupName: '备份_old',
  storagePrefix: 'backups/devices/d1',
  backupKey: 'backups/devices/d1/备份_old/',
  failedFiles: 2,
  retention: RETENTION,
});

function setup({ desktop = true } = {}) {
  const native = fakeNative();
  let nextTask = 1;
  let retryList: unknown = [];
  native.commands.set('start_backup', () => ({ taskId: `task-${nextTask++}` }));
  native.commands.set('resume_backup', (args) => ({ taskId: args.taskId }));
  native.commands.set('cancel_backup', () => null);
  native.commands.set('list_retryable_file_backups', () => retryList);
  const { page, control, deps } = fakePage(native);
  const windowEvents = new EventTarget();
  const controller = new FileBackupController({
    ...deps,
    isDesktopShell: desktop,
    fileRetention: async () => ({ ...RETENTION }),
    windowEvents,
    startTimer: (ms, callback) => {
      const id = setTimeout(callback, ms);
      return () => clearTimeout(id);
    },
  });
  return {
    controller,
    native,
    page,
    control,
    windowEvents,
    state: () => controller.getState(),
    setRetryList(list: unknown) {
      retryList = list;
    },
    async emit(event: string, payload: unknown) {
      native.emit(event, payload);
      await settle();
    },
    start: () => controller.startBackup(FOLDERS, CREDENTIALS, NAME),
    resumes: () => native.callsOf('resume_backup'),
  };
}

// Every resumed task fails at once, having uploaded nothing.
function failEveryResume(t: ReturnType<typeof setup>) {
  t.native.commands.set('resume_backup', (args) => {
    queueMicrotask(() => t.native.emit('backup-complete', { taskId: args.taskId, success: false, error: '失败' }));
    return { taskId: args.taskId };
  });
}

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(new Date(2026, 0, 14, 9, 30, 5));
});

afterEach(() => {
  vi.useRealTimers();
});

describe('store', () => {
  it('keeps one state object between changes and tells every subscriber of each change', async () => {
    const t = setup();
    const first = t.state();
    expect(first).toEqual(INITIAL_BACKUP_STATE);
    expect(t.state()).toBe(first);
    const seen: ManualBackupState[] = [];
    const unsubscribe = t.controller.subscribe(() => seen.push(t.controller.getState()));
    await t.start();
    expect(seen.length).toBeGreaterThan(0);
    expect(seen[seen.length - 1]).toBe(t.state());
    unsubscribe();
    t.controller.reset();
    expect(seen[seen.length - 1]).not.toBe(t.state());
  });

  it.each([
    { given: undefined, applied: true },
    { given: 1, applied: true },
    { given: 0, applied: false },
  ])('reportError with generation $given applies: $applied', async ({ given, applied }) => {
    const t = setup();
    await t.start();
    t.controller.reportError('出错了', given);
    expect(t.state().error).toBe(applied ? '出错了' : null);
    expect(t.state().isRunning).toBe(!applied);
  });

  it('reset puts the initial state back but keeps the run number shown', async () => {
    const t = setup();
    await t.start();
    await t.emit('backup-progress', progress('task-1', { status: 'uploading' }));
    t.controller.reset();
    expect(t.state()).toEqual({ ...INITIAL_BACKUP_STATE, generation: 1 });
    // The task is no longer followed.
    await t.emit('backup-progress', progress('task-1'));
    expect(t.state().progress).toBeNull();
  });
});

describe('a manual run', () => {
  it('starts the task with the folders, name, credentials and retention tag, and follows it to the end', async () => {
    const t = setup();
    await expect(t.start()).resolves.toBe('task-1');
    expect(t.native.callsOf('start_backup')).toEqual([
      { paths: FOLDERS, backupName: NAME, sts: STS_INPUT, retention: RETENTION },
    ]);
    expect(t.state()).toMatchObject({
      generation: 1,
      taskId: 'task-1',
      isRunning: true,
      backupName: NAME,
      prefix: CREDENTIALS.prefix,
      retention: RETENTION,
    });
    await t.emit('backup-progress', progress('task-1', { status: 'uploading', files_completed: 4 }));
    expect(t.state().progress).toMatchObject({ taskId: 'task-1', filesCompleted: 4, totalBytes: 1000 });
    // Another task's events (a scheduled run) leave the state alone.
    await t.emit('backup-progress', progress('sched-1', { files_completed: 1 }));
    expect(t.state().progress?.filesCompleted).toBe(4);

    await t.emit('backup-complete', { taskId: 'task-1', success: true, progress: progress('task-1') });
    expect(t.state()).toMatchObject({ isRunning: false, error: null, taskId: 'task-1' });
    expect(t.state().lastResult).toMatchObject({ taskId: 'task-1', success: true });
    expect(t.state().progress?.filesCompleted).toBe(10);
    expect(t.page.reports).toEqual([]);

    await t.start();
    expect(t.native.subscribed).toEqual(['backup-progress', 'backup-complete', 'backup-sts-expired']);
  });

  it.each([
    { payload: { error: '3 个文件上传失败：a（拒绝）' }, shown: '3 个文件上传失败：a（拒绝）' },
    { payload: { error: '备份已取消' }, shown: '备份已取消（已上传 2/10 个文件）' },
    { payload: {}, shown: '备份失败' },
  ])('a failed completion shows "$shown" and files a report with the run tag', async ({ payload, shown }) => {
    const t = setup();
    await t.start();
    await t.emit('backup-progress', progress('task-1', { status: 'uploading', files_completed: 2 }));
    await t.emit('backup-complete', { taskId: 'task-1', success: false, ...payload });
    expect(t.state()).toMatchObject({ isRunning: false, error: shown });
    // Without a progress in the payload the last one stays.
    expect(t.state().progress?.filesCompleted).toBe(2);
    expect(t.page.reports).toEqual([{ code: 'backup_failed', group: RETENTION.group }]);
  });

  it('replays progress and completion that arrived before the start answer', async () => {
    const t = setup();
    const answer = deferred<unknown>();
    t.native.commands.set('start_backup', () => answer.promise);
    const started = t.start();
    await settle();
    await t.emit('backup-progress', progress('task-1', { status: 'uploading', files_completed: 3 }));
    await t.emit('backup-complete', { taskId: 'task-1', success: true });
    expect(t.state()).toMatchObject({ taskId: null, isRunning: true, progress: null });
    answer.resolve({ taskId: 'task-1' });
    await expect(started).resolves.toBe('task-1');
    expect(t.state()).toMatchObject({ taskId: 'task-1', isRunning: false, error: null });
    expect(t.state().lastResult).toMatchObject({ success: true, progress: { filesCompleted: 3 } });
    expect(t.state().progress?.filesCompleted).toBe(3);
  });

  it('renews credentials once the start answers when the expiry notice came first', async () => {
    const t = setup();
    const answer = deferred<unknown>();
    t.native.commands.set('start_backup', () => answer.promise);
    const started = t.start();
    await settle();
    await t.emit('backup-sts-expired', { taskId: 'task-1', error: 'expired' });
    // A notice for a task nobody starts is ignored once the start has answered.
    expect(t.resumes()).toEqual([]);
    answer.resolve({ taskId: 'task-1' });
    await started;
    await settle();
    expect(t.resumes()).toEqual([{ taskId: 'task-1', sts: STS_INPUT, retryFailed: false }]);
    expect(t.state()).toMatchObject({ isRunning: true, error: null, taskId: 'task-1' });
  });

  it('a run superseded during the start cancels the new task; one superseded earlier never starts', async () => {
    const t = setup();
    const answer = deferred<unknown>();
    t.native.commands.set('start_backup', () => answer.promise);
    const started = t.start();
    await settle();
    t.controller.reset();
    answer.resolve({ taskId: 'task-9' });
    await expect(started).resolves.toBe('task-9');
    expect(t.native.callsOf('cancel_backup')).toEqual([{ taskId: 'task-9' }]);
    expect(t.state()).toMatchObject({ taskId: null, isRunning: false });

    const retention = deferred<typeof RETENTION>();
    const u = setup();
    const controller = new FileBackupController({
      ...fakePage(u.native).deps,
      fileRetention: () => retention.promise,
      windowEvents: new EventTarget(),
      startTimer: () => () => undefined,
    });
    const early = controller.startBackup(FOLDERS, CREDENTIALS, NAME);
    controller.reset();
    retention.resolve(RETENTION);
    await expect(early).resolves.toBe('');
    expect(u.native.callsOf('start_backup')).toEqual([]);
  });

  it('a refused start ends the run with the native text', async () => {
    const t = setup();
    t.native.commands.set('start_backup', () => Promise.reject('未找到可备份的文件'));
    await expect(t.start()).rejects.toBe('未找到可备份的文件');
    expect(t.state()).toMatchObject({ isRunning: false, error: '未找到可备份的文件', taskId: null });
  });

  it('a failed subscription fails the start and is tried again at the next one', async () => {
    const t = setup();
    t.native.failListen('backup-complete');
    await expect(t.start()).rejects.toThrow('listen backup-complete refused');
    expect(t.native.listenerCount('backup-progress')).toBe(0);
    expect(t.native.callsOf('start_backup')).toEqual([]);
    t.native.failListen(null);
    await expect(t.start()).resolves.toBe('task-1');
    expect(t.native.listenerCount('backup-complete')).toBe(1);
  });

  it('cancelBackup cancels the followed task; without one it sends nothing; refusals are ignored', async () => {
    const t = setup();
    await t.controller.cancelBackup();
    expect(t.native.callsOf('cancel_backup')).toEqual([]);
    await t.start();
    t.native.commands.set('cancel_backup', () => Promise.reject('备份任务不存在'));
    await expect(t.controller.cancelBackup()).resolves.toBeUndefined();
    expect(t.native.callsOf('cancel_backup')).toEqual([{ taskId: 'task-1' }]);
  });

  it('outside the desktop shell follows the stand-in window events', async () => {
    const t = setup({ desktop: false });
    await t.start();
    expect(t.native.subscribed).toEqual([]);
    t.windowEvents.dispatchEvent(new CustomEvent('mock-backup-progress', { detail: { taskId: 'task-1', filesTotal: 2 } }));
    expect(t.state().progress?.filesTotal).toBe(2);
    t.windowEvents.dispatchEvent(new CustomEvent('mock-backup-complete', { detail: { taskId: 'task-1', success: true } }));
    expect(t.state()).toMatchObject({ isRunning: false, lastResult: { success: true } });
    await t.controller.retryFailedBackups();
    expect(t.native.callsOf('list_retryable_file_backups')).toEqual([]);
  });
});

describe('startManualBackup', () => {
  function deps(t: ReturnType<typeof setup>) {
    return {
      getSts: (requireWrite: boolean) => t.control.getSts(requireWrite),
      fileRetention: async () => ({ ...RETENTION }),
      recordFailureReport: vi.fn(),
      now: () => Date.now(),
    };
  }

  it('names the run from the current time and starts it with write-checked credentials', async () => {
    const t = setup();
    const d = deps(t);
    await expect(startManualBackup(t.controller, FOLDERS, d)).resolves.toBeNull();
    expect(t.state().backupName).toMatch(/^备份_20260114-093005-000-[0-9a-f]{8}$/);
    expect(t.native.callsOf('start_backup')).toHaveLength(1);
    // Not twice while running, and never without folders.
    await startManualBackup(t.controller, FOLDERS, d);
    t.controller.reset();
    await startManualBackup(t.controller, [], d);
    expect(t.native.callsOf('start_backup')).toHaveLength(1);
  });

  it('starts one run when "立即备份" comes again while the credentials are fetched', async () => {
    const t = setup();
    const d = deps(t);
    const gate = deferred<typeof CREDENTIALS>();
    const getSts = vi.fn(() => gate.promise);
    t.control.getSts = getSts;
    const seen: boolean[] = [];
    t.controller.subscribe(() => seen.push(t.controller.isStarting()));
    const first = startManualBackup(t.controller, FOLDERS, d);
    expect(t.controller.isStarting()).toBe(true);
    expect(t.state().isRunning).toBe(false);
    await expect(startManualBackup(t.controller, FOLDERS, d)).resolves.toBeNull();
    gate.resolve(CREDENTIALS);
    await expect(first).resolves.toBeNull();
    expect(getSts).toHaveBeenCalledTimes(1);
    expect(t.native.callsOf('start_backup')).toHaveLength(1);
    expect(t.native.callsOf('cancel_backup')).toHaveLength(0);
    expect(t.controller.isStarting()).toBe(false);
    expect(seen[0]).toBe(true);
    expect(seen[seen.length - 1]).toBe(false);
  });

  it.each([
    { refused: 'credentials', message: '存储空间已满' },
    { refused: 'start', message: '请先登录' },
  ])('a refusal of the $refused gives its message and files a report', async ({ refused, message }) => {
    const t = setup();
    const d = deps(t);
    if (refused === 'credentials') t.control.getSts = () => Promise.reject(new Error(message));
    else t.native.commands.set('start_backup', () => Promise.reject(message));
    await expect(startManualBackup(t.controller, FOLDERS, d)).resolves.toBe(message);
    expect(d.recordFailureReport).toHaveBeenCalledWith('backup_failed', expect.any(Promise));
    expect(t.state().isRunning).toBe(false);
    expect(t.controller.isStarting()).toBe(false);
  });
});

describe('credential renewal', () => {
  it('renews and resumes, and two notices during one renewal cause exactly one more', async () => {
    const t = setup();
    await t.start();
    const gate = deferred<typeof CREDENTIALS>();
    let asked = 0;
    t.control.getSts = () => (asked++ === 0 ? gate.promise : Promise.resolve({ ...CREDENTIALS, prefix: 'p2' }));
    await t.emit('backup-sts-expired', { taskId: 'task-1' });
    await t.emit('backup-sts-expired', { taskId: 'task-1' });
    await t.emit('backup-sts-expired', { taskId: 'task-1' });
    // Notices of other tasks are not the run's business.
    await t.emit('backup-sts-expired', { taskId: 'sched-1' });
    gate.resolve(CREDENTIALS);
    await settle();
    expect(t.resumes().map((args) => args.taskId)).toEqual(['task-1', 'task-1']);
    expect(t.state()).toMatchObject({ isRunning: true, error: null, prefix: 'p2' });
  });

  it('retries after 1 s and 2 s with a message, then gives the run up and reports it', async () => {
    const t = setup();
    await t.start();
    await t.emit('backup-progress', progress('task-1', { status: 'uploading', files_completed: 3, uploaded_bytes: 300 }));
    t.control.getSts = () => Promise.reject(new Error('网络错误'));
    await t.emit('backup-sts-expired', { taskId: 'task-1' });
    expect(t.state()).toMatchObject({ isRunning: true, error: 'STS 刷新失败，正在重试（1/3）' });
    await vi.advanceTimersByTimeAsync(999);
    expect(t.state().error).toBe('STS 刷新失败，正在重试（1/3）');
    await vi.advanceTimersByTimeAsync(1);
    expect(t.state().error).toBe('STS 刷新失败，正在重试（2/3）');
    await vi.advanceTimersByTimeAsync(2000);
    const error = 'STS 刷新失败，请重试：网络错误';
    expect(t.state()).toMatchObject({ isRunning: false, error });
    expect(t.state().lastResult).toEqual({
      taskId: 'task-1',
      success: false,
      error,
      progress: expect.objectContaining({ filesCompleted: 3, uploadedBytes: 300 }),
    });
    expect(t.page.reports).toEqual([{ code: 'backup_failed', group: RETENTION.group }]);
  });

  it('stops without a word when the run is reset meanwhile', async () => {
    const t = setup();
    await t.start();
    t.control.getSts = () => Promise.reject(new Error('网络错误'));
    await t.emit('backup-sts-expired', { taskId: 'task-1' });
    t.controller.reset();
    await vi.advanceTimersByTimeAsync(5000);
    expect(t.state()).toEqual({ ...INITIAL_BACKUP_STATE, generation: 1 });
    expect(t.page.reports).toEqual([]);
  });
});

describe('automatic retry of failed files', () => {
  it('resumes each listed task in turn and registers what it uploaded', async () => {
    const t = setup();
    t.setRetryList([ENTRY, { ...ENTRY, taskId: 'old-2', backupKey: 'k2/', retention: null }]);
    const scan = t.controller.retryFailedBackups();
    await settle();
    expect(t.native.callsOf('list_retryable_file_backups')).toEqual([{ storagePrefix: CREDENTIALS.prefix }]);
    expect(t.resumes()).toEqual([{ taskId: 'old-1', sts: STS_INPUT, retryFailed: true }]);
    expect(t.state()).toMatchObject({
      taskId: 'old-1',
      isRunning: true,
      backupName: null,
      prefix: CREDENTIALS.prefix,
      retention: RETENTION,
    });

    const partial = progress('old-1', { files_completed: 3, uploaded_bytes: 300, parts_total: 0 });
    await t.emit('backup-complete', { taskId: 'old-1', success: false, error: '7 个文件上传失败：…', progress: partial });
    expect(t.page.registrations[0]).toEqual({
      fileName: '备份_old',
      ossKey: ENTRY.backupKey,
      fileSize: 300,
      checksumSha256: 'old-1',
      partsTotal: 3,
      complete: false,
      retention: RETENTION,
    });
    expect(t.page.reports).toEqual([{ code: 'backup_failed', group: RETENTION.group }]);
    expect(t.state()).toMatchObject({ taskId: 'old-2', error: null });
    expect(t.state().retention).toBeUndefined();

    await t.emit('backup-complete', { taskId: 'old-2', success: true, progress: progress('old-2') });
    await scan;
    expect(t.page.registrations[1]).toMatchObject({ ossKey: 'k2/', fileSize: 1000, complete: true });
    expect(t.page.registrations[1]).not.toHaveProperty('retention');
    expect(t.page.eventNames().filter((name) => name === 'backup-records-changed')).toHaveLength(2);
    expect(t.state().isRunning).toBe(false);
  });

  it('a retried task whose completion never comes is released once the native side no longer lists it', async () => {
    const t = setup();
    let listed = true;
    t.native.commands.set('get_runtime_health', () => ({ tasks: listed ? [{ id: 'old-1' }] : [] }));
    t.setRetryList([ENTRY]);
    const scan = t.controller.retryFailedBackups();
    await settle();
    await t.emit('backup-progress', progress('old-1', { status: 'uploading', files_completed: 2, uploaded_bytes: 200 }));
    await vi.advanceTimersByTimeAsync(LOST_COMPLETION_CHECK_MS);
    expect(t.state().isRunning).toBe(true);
    listed = false;
    await vi.advanceTimersByTimeAsync(LOST_COMPLETION_CHECK_MS);
    await scan;
    expect(t.state().isRunning).toBe(false);
    // What it had uploaded is still recorded, as a partial backup.
    expect(t.page.registrations[0]).toMatchObject({ checksumSha256: 'old-1', fileSize: 200, complete: false });
    // A completion that turns up late finds no one waiting.
    await t.emit('backup-complete', { taskId: 'old-1', success: true, progress: progress('old-1') });
    expect(t.page.registrations).toHaveLength(1);
  });

  it('a task that does not start or uploads nothing is not registered, and the scan goes on', async () => {
    const t = setup();
    const warned = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    t.setRetryList([ENTRY, { ...ENTRY, taskId: 'old-2' }]);
    t.native.commands.set('resume_backup', (args) => {
      if (args.taskId === 'old-1') return Promise.reject('没有需要自动补传的失败文件');
      const nothing = progress('old-2', { files_completed: 0, uploaded_bytes: 0 });
      queueMicrotask(() =>
        t.native.emit('backup-complete', { taskId: 'old-2', success: false, error: '失败', progress: nothing }),
      );
      return { taskId: args.taskId };
    });
    await t.controller.retryFailedBackups();
    expect(warned).toHaveBeenCalledWith(RETRY_START_WARNING, '没有需要自动补传的失败文件');
    expect(t.resumes().map((args) => args.taskId)).toEqual(['old-1', 'old-2']);
    expect(t.page.registrations).toEqual([]);
    expect(t.state()).toMatchObject({ isRunning: false, error: '失败' });
  });

  it('never runs twice at once, nor while a run is going on', async () => {
    const t = setup();
    t.setRetryList([ENTRY]);
    const first = t.controller.retryFailedBackups();
    expect(t.controller.retryFailedBackups()).toBe(first);
    await settle();
    await t.emit('backup-complete', { taskId: 'old-1', success: true });
    await first;

    await t.start();
    await t.controller.retryFailedBackups();
    expect(t.native.callsOf('list_retryable_file_backups')).toHaveLength(1);
  });

  it('a reset during a scan stops it before the next entry', async () => {
    const t = setup();
    t.setRetryList([ENTRY, { ...ENTRY, taskId: 'old-2' }]);
    const scan = t.controller.retryFailedBackups();
    await settle();
    t.controller.reset();
    await t.emit('backup-complete', { taskId: 'old-1', success: false, error: '失败' });
    await scan;
    expect(t.resumes().map((args) => args.taskId)).toEqual(['old-1']);
    expect(t.state().isRunning).toBe(false);
  });

  it('a reset while the scan asks for the list, as the registration of the ended run does, stops nothing', async () => {
    const t = setup();
    t.setRetryList([ENTRY]);
    const scan = t.controller.retryFailedBackups();
    t.controller.reset();
    await settle();
    await t.emit('backup-complete', { taskId: 'old-1', success: true });
    await scan;
    expect(t.resumes().map((args) => args.taskId)).toEqual(['old-1']);
  });

  it('a scan that cannot list writes a console warning', async () => {
    const t = setup();
    const warned = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    const refusal = new Error('存储空间已满');
    t.control.getSts = () => Promise.reject(refusal);
    await t.controller.retryFailedBackups();
    expect(warned).toHaveBeenCalledWith(RETRY_SCAN_WARNING, refusal);
    expect(t.resumes()).toEqual([]);
  });

  it('a scan that could not reach the service scans again after 5 min', async () => {
    const t = setup();
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    let reachable = false;
    const getSts = t.control.getSts;
    t.control.getSts = (write) => (reachable ? getSts(write) : Promise.reject(new Error('无法连接服务器')));
    t.setRetryList([ENTRY]);
    await t.controller.retryFailedBackups();
    await vi.advanceTimersByTimeAsync(5 * MINUTE - 1);
    expect(t.native.callsOf('list_retryable_file_backups')).toEqual([]);
    reachable = true;
    await vi.advanceTimersByTimeAsync(1);
    expect(t.resumes().map((args) => args.taskId)).toEqual(['old-1']);
  });

  it.each([
    [1, 5 * MINUTE],
    [2, 10 * MINUTE],
    [3, 20 * MINUTE],
    [9, 1280 * MINUTE],
    [10, 24 * 60 * MINUTE],
    [30, 24 * 60 * MINUTE],
  ])('after %i failed attempts a task waits %i ms', (attempts, delay) => {
    expect(automaticRetryDelay(attempts)).toBe(delay);
  });

  it('a failing task is tried again after 5 min, then 10, then 20, and not in between', async () => {
    const t = setup();
    failEveryResume(t);
    t.setRetryList([ENTRY]);
    await t.controller.retryFailedBackups();
    expect(t.resumes()).toHaveLength(1);
    // The root scans again each time a run ends: the task waits its turn.
    await t.controller.retryFailedBackups();
    expect(t.resumes()).toHaveLength(1);

    await vi.advanceTimersByTimeAsync(5 * MINUTE - 1);
    expect(t.resumes()).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(t.resumes()).toHaveLength(2);
    await vi.advanceTimersByTimeAsync(10 * MINUTE - 1);
    expect(t.resumes()).toHaveLength(2);
    await vi.advanceTimersByTimeAsync(1);
    expect(t.resumes()).toHaveLength(3);
    await vi.advanceTimersByTimeAsync(20 * MINUTE);
    expect(t.resumes()).toHaveLength(4);
    // One report per attempt, not one every 5 minutes.
    expect(t.page.reports).toHaveLength(4);
  });

  it('a new task listed meanwhile is tried at once, without waiting for the failing one', async () => {
    const t = setup();
    failEveryResume(t);
    t.setRetryList([ENTRY]);
    await t.controller.retryFailedBackups();
    t.setRetryList([ENTRY, { ...ENTRY, taskId: 'old-2' }]);
    await t.controller.retryFailedBackups();
    expect(t.resumes().map((args) => args.taskId)).toEqual(['old-1', 'old-2']);
  });

  it('going offline makes the task due again at once; its failures still count', async () => {
    const t = setup();
    failEveryResume(t);
    t.setRetryList([ENTRY]);
    await t.controller.retryFailedBackups();
    t.controller.resetAutomaticRetryAttempts();
    // The timer is stopped.
    await vi.advanceTimersByTimeAsync(5 * MINUTE);
    expect(t.resumes()).toHaveLength(1);
    await t.controller.retryFailedBackups();
    expect(t.resumes()).toHaveLength(2);
    await vi.advanceTimersByTimeAsync(5 * MINUTE);
    expect(t.resumes()).toHaveLength(2);
    await vi.advanceTimersByTimeAsync(5 * MINUTE);
    expect(t.resumes()).toHaveLength(3);
  });
});
