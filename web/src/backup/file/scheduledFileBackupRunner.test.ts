import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { normalizeBackupConfig, type BackupConfig } from './backupConfig';
import {
  MISSING_PROGRESS_MESSAGE,
  NO_STORAGE_MESSAGE,
  ScheduledFileBackupRunner,
  type ScheduledRunEnd,
} from './scheduledFileBackupRunner';
import { CREDENTIALS, deferred, fakeNative, fakePage, settle, STS_INPUT } from '../../test/scheduledRunnerFakes';

const FOLDERS = ['C:\\Data', 'D:\\Docs'];
const RETENTION = Object.freeze({ installationId: 'i'.repeat(64), group: `files:${'a'.repeat(64)}` });
const NAME = /^自动备份_20260114-093005-000-[0-9a-f]{8}$/;

function progress(taskId: string, fields: Record<string, unknown> = {}) {
  return {
    task_id: taskId,
    files_total: 5,
    files_completed: 5,
    current_file: 'a.txt',
    current_file_progress: 100,
    overall_progress: 100,
    uploaded_bytes: 500,
    total_bytes: 500,
    parts_total: 7,
    status: 'uploading',
    ...fields,
  };
}

function setup(config: Partial<BackupConfig> = {}) {
  const native = fakeNative();
  let stored = normalizeBackupConfig({ sourceFolders: FOLDERS, scheduleEnabled: true, ...config });
  let nextTask = 1;
  native.commands.set('update_backup_schedule', () => null);
  native.commands.set('start_backup', () => ({ taskId: `task-${nextTask++}` }));
  native.commands.set('resume_backup', (args) => ({ taskId: args.taskId }));
  native.commands.set('get_runtime_health', () => ({ tasks: [] }));
  const { page, control, deps } = fakePage(native);
  const windowEvents = new EventTarget();
  const onRegistered = vi.fn();
  const onEnded = vi.fn<(end: ScheduledRunEnd) => void>();
  const runner = new ScheduledFileBackupRunner({
    onRegistered,
    onEnded,
    deps: {
      ...deps,
      fileRetention: async () => ({ ...RETENTION }),
      loadBackupConfig: () => stored,
      windowEvents,
    },
  });
  const trigger = async () => {
    native.emit('scheduled-backup-trigger', { sourceFolders: ['ignored'], triggeredAt: 'now' });
    await settle();
  };
  const nextMinute = () => vi.setSystemTime(Date.now() + 60_000);
  return {
    runner,
    native,
    page,
    control,
    windowEvents,
    onRegistered,
    ended: () => onEnded.mock.calls.map(([end]) => end),
    trigger,
    nextMinute,
    setConfig: (next: Partial<BackupConfig>) => {
      stored = normalizeBackupConfig({ ...stored, ...next });
    },
    async enable() {
      runner.setEnabled(true);
      await settle();
    },
  };
}

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(new Date(2026, 0, 14, 9, 30, 5));
});

afterEach(() => {
  vi.useRealTimers();
});

describe('subscriptions and schedule hand-over', () => {
  it('subscribes to the four events in order, reports healthy, and hands the schedule over', async () => {
    const t = setup({ scheduleHour: 9, retentionCount: 3 });
    await t.enable();
    expect(t.native.subscribed).toEqual([
      'backup-progress',
      'backup-complete',
      'backup-sts-expired',
      'scheduled-backup-trigger',
    ]);
    expect(t.page.health).toEqual([{ kind: 'files', healthy: true }]);
    expect(t.native.callsOf('update_backup_schedule')).toEqual([
      {
        input: {
          sourceFolders: FOLDERS,
          scheduleEnabled: true,
          scheduleFreq: 'daily',
          scheduleHour: 9,
          scheduleMinute: 0,
          intervalMinutes: 60,
        },
      },
    ]);
  });

  it('leaving the main screen removes the subscriptions and reports the files listener down', async () => {
    const t = setup();
    await t.enable();
    t.runner.setEnabled(false);
    expect(t.page.health[t.page.health.length - 1]).toEqual({ kind: 'files', healthy: false });
    for (const event of ['backup-progress', 'backup-complete', 'backup-sts-expired', 'scheduled-backup-trigger']) {
      expect(t.native.listenerCount(event)).toBe(0);
    }
    await t.trigger();
    expect(t.native.callsOf('start_backup')).toHaveLength(0);
  });

  it('a failed subscription removes those made, reports the listener down and logs', async () => {
    const t = setup();
    const logged = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    t.native.failListen('backup-sts-expired');
    await t.enable();
    expect(t.native.listenerCount('backup-progress')).toBe(0);
    expect(t.native.listenerCount('backup-complete')).toBe(0);
    expect(t.page.health).toEqual([{ kind: 'files', healthy: false }]);
    expect(logged).toHaveBeenCalledWith('文件定时任务监听失败', expect.any(Error));
  });

  it('subscriptions that resolve after the runner was disabled are removed at once', async () => {
    const t = setup();
    const gate = deferred<void>();
    t.native.holdListen(gate.promise);
    t.runner.setEnabled(true);
    t.runner.setEnabled(false);
    t.native.holdListen(null);
    gate.resolve();
    await settle();
    expect(t.native.listenerCount('backup-progress')).toBe(0);
    expect(t.page.health).toEqual([{ kind: 'files', healthy: false }]);
  });

  it('does nothing outside the desktop shell', async () => {
    const native = fakeNative();
    const { page, deps } = fakePage(native);
    const runner = new ScheduledFileBackupRunner({ deps: { ...deps, isDesktopShell: false } });
    runner.setEnabled(true);
    await settle();
    expect(native.calls).toEqual([]);
    expect(native.subscribed).toEqual([]);
    expect(page.health).toEqual([]);
  });

  it('hands the schedule over again when the record changes, here or in another document', async () => {
    const t = setup();
    await t.enable();
    const changed = normalizeBackupConfig({ sourceFolders: ['E:\\'], scheduleEnabled: true, scheduleFreq: 'interval' });
    t.windowEvents.dispatchEvent(new CustomEvent('backup-config-changed', { detail: changed }));
    t.setConfig({ scheduleMinute: 45 });
    t.windowEvents.dispatchEvent(new StorageEvent('storage', { key: 'notification-config' }));
    t.windowEvents.dispatchEvent(new StorageEvent('storage', { key: 'backup-config' }));
    await settle();
    const sent = t.native.callsOf('update_backup_schedule').map((args) => args.input as Record<string, unknown>);
    expect(sent).toHaveLength(3);
    expect(sent[1]).toMatchObject({ sourceFolders: ['E:\\'], scheduleFreq: 'interval' });
    expect(sent[2]).toMatchObject({ sourceFolders: FOLDERS, scheduleMinute: 45 });
  });

  it('ignores a failing hand-over without a message', async () => {
    const t = setup();
    t.native.commands.set('update_backup_schedule', () => Promise.reject('invalid arguments'));
    await t.enable();
    expect(t.page.events).toEqual([]);
    expect(t.page.health).toEqual([{ kind: 'files', healthy: true }]);
  });
});

describe('trigger', () => {
  it('starts a scheduled backup of the stored folders, whatever the trigger says', async () => {
    const t = setup();
    await t.enable();
    await t.trigger();
    const [start] = t.native.callsOf('start_backup');
    expect(start).toEqual({
      paths: FOLDERS,
      backupName: expect.stringMatching(NAME),
      sts: STS_INPUT,
      isScheduled: true,
      retention: RETENTION,
    });
    expect(t.page.events).toEqual([{ name: 'scheduled-backup-started', detail: { taskId: 'task-1' } }]);
    expect(t.runner.run).toMatchObject({ taskId: 'task-1', prefix: 'backups/devices/d1', backupName: start.backupName });
    expect(t.runner.isBusy).toBe(true);
  });

  it.each<[string, Partial<BackupConfig>]>([
    ['the schedule is off', { scheduleEnabled: false }],
    ['no folder is stored', { sourceFolders: [] }],
  ])('is dropped silently when %s', async (_case, config) => {
    const t = setup(config);
    await t.enable();
    await t.trigger();
    expect(t.native.callsOf('start_backup')).toHaveLength(0);
    expect(t.page.events).toEqual([]);
  });

  it('two triggers within one minute start one run, even when that run already ended', async () => {
    const t = setup();
    await t.enable();
    await t.trigger();
    t.native.emit('backup-complete', { taskId: 'task-1', success: true, progress: progress('task-1') });
    await settle();
    expect(t.runner.isBusy).toBe(false);
    vi.setSystemTime(Date.now() + 50_000);
    await t.trigger();
    expect(t.native.callsOf('start_backup')).toHaveLength(1);
    t.nextMinute();
    await t.trigger();
    expect(t.native.callsOf('start_backup')).toHaveLength(2);
  });

  it('a trigger while a scheduled run is uploading is dropped', async () => {
    const t = setup();
    t.native.commands.set('get_runtime_health', () => ({ tasks: [{ id: 'task-1', kind: 'files', status: 'uploading' }] }));
    await t.enable();
    await t.trigger();
    t.native.emit('backup-progress', progress('task-1', { files_completed: 1, status: 'uploading' }));
    t.nextMinute();
    await t.trigger();
    expect(t.native.callsOf('start_backup')).toHaveLength(1);
    expect(t.page.eventNames()).toEqual(['scheduled-backup-started']);
  });

  it('a trigger while the start is still waiting for its answer is dropped', async () => {
    const t = setup();
    const answer = deferred<{ taskId: string }>();
    t.native.commands.set('start_backup', () => answer.promise);
    await t.enable();
    await t.trigger();
    t.nextMinute();
    await t.trigger();
    expect(t.native.callsOf('start_backup')).toHaveLength(1);
    expect(t.native.callsOf('get_runtime_health')).toHaveLength(0);
  });

  it.each(['completed', 'cancelled'])('a %s progress frees the runner before the completion arrives', async (status) => {
    const t = setup();
    await t.enable();
    await t.trigger();
    t.native.emit('backup-progress', progress('task-1', { status }));
    await settle();
    expect(t.runner.isBusy).toBe(false);
    t.nextMinute();
    await t.trigger();
    expect(t.native.callsOf('start_backup')).toHaveLength(2);
  });

  it('a failed start files a report with the folders group and frees the runner', async () => {
    const t = setup();
    t.control.getSts = () => Promise.reject(new Error('存储空间已满，请释放空间或升级套餐'));
    await t.enable();
    await t.trigger();
    expect(t.page.reports).toEqual([{ code: 'backup_failed', group: RETENTION.group }]);
    expect(t.page.errors()).toEqual(['存储空间已满，请释放空间或升级套餐']);
    expect(t.runner.isBusy).toBe(false);
    t.control.getSts = () => Promise.reject('未找到可备份的文件');
    t.nextMinute();
    await t.trigger();
    expect(t.page.errors()).toEqual(['存储空间已满，请释放空间或升级套餐', '未找到可备份的文件']);
    expect(t.ended()).toEqual([
      { error: '存储空间已满，请释放空间或升级套餐', recordWaiting: false },
      { error: '未找到可备份的文件', recordWaiting: false },
    ]);
    // Nothing native ran: each is raised as a failed scheduled run.
    expect(t.page.alerts).toEqual([
      { error: '存储空间已满，请释放空间或升级套餐', taskId: '' },
      { error: '未找到可备份的文件', taskId: '' },
    ]);
  });

  it('a start the native side refuses is left to its own announcement', async () => {
    const t = setup();
    t.native.commands.set('start_backup', () => Promise.reject('路径不存在或不可访问: /gone'));
    await t.enable();
    await t.trigger();
    expect(t.page.errors()).toEqual(['路径不存在或不可访问: /gone']);
    expect(t.page.alerts).toEqual([]);
  });
});

describe('completion', () => {
  async function started(config: Partial<BackupConfig> = {}) {
    const t = setup(config);
    await t.enable();
    await t.trigger();
    t.page.events.length = 0;
    return t;
  }

  it('registers a successful run and announces it', async () => {
    const t = await started();
    const name = t.runner.run?.backupName;
    t.native.emit('backup-complete', { taskId: 'task-1', success: true, progress: progress('task-1') });
    await settle();
    expect(t.page.registrations).toEqual([
      {
        fileName: name,
        ossKey: `backups/devices/d1/${name}/`,
        fileSize: 500,
        checksumSha256: 'task-1',
        partsTotal: 5,
        complete: true,
        retention: RETENTION,
      },
    ]);
    expect(t.page.events).toEqual([
      { name: 'backup-records-changed', detail: undefined },
      {
        name: 'scheduled-backup-complete',
        detail: { backupId: 'backup-1-task-1', completedAt: new Date(2026, 0, 14, 9, 30, 5).toISOString(), partial: false },
      },
    ]);
    expect(t.onRegistered).toHaveBeenCalledTimes(1);
    expect(t.ended()).toEqual([{ error: null, recordWaiting: false }]);
    expect(t.page.reports).toEqual([]);
    expect(t.runner.isBusy).toBe(false);
  });

  it.each([
    ['the native message', '3 个文件上传失败：x（拒绝访问）', '3 个文件上传失败：x（拒绝访问）'],
    ['the count of completed files', undefined, '部分文件上传失败（已完成 2/5 个文件）'],
  ])('a run failing with 2 of 5 files is registered as partial, then reported with %s', async (_case, error, message) => {
    const t = await started();
    t.native.emit('backup-complete', {
      taskId: 'task-1',
      success: false,
      error,
      progress: progress('task-1', { files_completed: 2, uploaded_bytes: 200, parts_total: 0 }),
    });
    await settle();
    expect(t.page.registrations[0]).toMatchObject({ fileSize: 200, partsTotal: 2, complete: false });
    expect(t.page.events.map((e) => e.name)).toEqual([
      'backup-records-changed',
      'scheduled-backup-complete',
      'scheduled-backup-error',
    ]);
    expect(t.page.events[1].detail).toMatchObject({ partial: true });
    expect(t.page.errors()).toEqual([message]);
    expect(t.ended()).toEqual([{ error: message, recordWaiting: false }]);
    expect(t.page.reports).toEqual([{ code: 'backup_failed', group: RETENTION.group }]);
  });

  it('a failed run whose record could not be written ends as failed, its uploads waiting', async () => {
    const t = await started();
    t.control.register = () => Promise.reject(new Error('服务暂不可用'));
    t.native.emit('backup-complete', {
      taskId: 'task-1',
      success: false,
      error: '3 个文件上传失败',
      progress: progress('task-1', { files_completed: 2, uploaded_bytes: 200 }),
    });
    await settle();
    expect(t.page.errors()).toEqual(['服务暂不可用']);
    expect(t.ended()).toEqual([{ error: '3 个文件上传失败', recordWaiting: true }]);
  });

  it('takes the last progress event when the completion carries none', async () => {
    const t = await started();
    t.native.emit('backup-progress', { taskId: 'task-1', filesTotal: 4, filesCompleted: 4, totalBytes: 40, partsTotal: 4 });
    t.native.emit('backup-complete', { taskId: 'task-1', success: true });
    await settle();
    expect(t.page.registrations[0]).toMatchObject({ fileSize: 40, partsTotal: 4, complete: true });
  });

  it('a successful run without any progress is not registered', async () => {
    const t = await started();
    t.native.emit('backup-complete', { taskId: 'task-1', success: true });
    await settle();
    expect(t.page.registrations).toEqual([]);
    expect(t.page.reports).toEqual([{ code: 'registration_failed', group: RETENTION.group }]);
    expect(t.page.errors()).toEqual([MISSING_PROGRESS_MESSAGE]);
    expect(t.ended()).toEqual([{ error: MISSING_PROGRESS_MESSAGE, recordWaiting: false }]);
  });

  it.each([
    ['备份已取消', '备份已取消'],
    [undefined, '自动备份失败'],
  ])('a failed run that uploaded nothing is only reported (%s)', async (error, message) => {
    const t = await started();
    t.native.emit('backup-complete', {
      taskId: 'task-1',
      success: false,
      error,
      progress: progress('task-1', { files_completed: 0, uploaded_bytes: 0 }),
    });
    await settle();
    expect(t.page.registrations).toEqual([]);
    expect(t.page.errors()).toEqual([message]);
    expect(t.ended()).toEqual([{ error: message, recordWaiting: false }]);
    expect(t.page.reports).toEqual([{ code: 'backup_failed', group: RETENTION.group }]);
  });

  it.each<[string, (t: Awaited<ReturnType<typeof started>>) => void, string]>([
    ['the queue fails', (t) => (t.control.register = () => Promise.reject(new Error('服务暂不可用'))), '服务暂不可用'],
    ['there is no local storage', (t) => (t.control.storage = null), NO_STORAGE_MESSAGE],
  ])('a registration that fails because %s is reported with its message', async (_case, arrange, message) => {
    const t = await started();
    arrange(t);
    t.native.emit('backup-complete', { taskId: 'task-1', success: true, progress: progress('task-1') });
    await settle();
    expect(t.page.errors()).toEqual([message]);
    expect(t.ended()).toEqual([{ error: null, recordWaiting: true }]);
    expect(t.page.reports).toEqual([{ code: 'registration_failed', group: RETENTION.group }]);
    expect(t.onRegistered).not.toHaveBeenCalled();
  });

  it('ignores completions and progress of other tasks, such as a manual run', async () => {
    const t = await started();
    t.native.emit('backup-progress', progress('manual-1', { status: 'completed' }));
    t.native.emit('backup-complete', { taskId: 'manual-1', success: true, progress: progress('manual-1') });
    await settle();
    expect(t.page.events).toEqual([]);
    expect(t.ended()).toEqual([]);
    expect(t.runner.isBusy).toBe(true);
  });
});

describe('events that overtake the start answer', () => {
  it('a completion that arrives before start_backup answers is handled once the answer comes', async () => {
    const t = setup();
    const answer = deferred<{ taskId: string }>();
    t.native.commands.set('start_backup', () => answer.promise);
    await t.enable();
    await t.trigger();
    t.native.emit('backup-complete', { taskId: 'task-9', success: true, progress: progress('task-9') });
    await settle();
    expect(t.page.registrations).toEqual([]);
    answer.resolve({ taskId: 'task-9' });
    await settle();
    expect(t.page.registrations).toHaveLength(1);
    expect(t.page.eventNames()).toEqual(['scheduled-backup-started', 'backup-records-changed', 'scheduled-backup-complete']);
  });

  it('an expiry that arrives before start_backup answers leads to one resume', async () => {
    const t = setup();
    const answer = deferred<{ taskId: string }>();
    t.native.commands.set('start_backup', () => answer.promise);
    await t.enable();
    await t.trigger();
    t.native.emit('backup-sts-expired', { taskId: 'task-9', error: 'expired' });
    await settle();
    expect(t.native.callsOf('resume_backup')).toEqual([]);
    answer.resolve({ taskId: 'task-9' });
    await settle();
    expect(t.native.callsOf('resume_backup')).toEqual([{ taskId: 'task-9', sts: STS_INPUT }]);
  });
});

describe('credential renewal', () => {
  async function running() {
    const t = setup();
    await t.enable();
    await t.trigger();
    t.page.events.length = 0;
    return t;
  }

  it('resumes the task with fresh credentials', async () => {
    const t = await running();
    t.native.emit('backup-sts-expired', { taskId: 'task-1', error: 'expired' });
    await settle();
    expect(t.native.callsOf('resume_backup')).toEqual([{ taskId: 'task-1', sts: STS_INPUT }]);
    expect(t.page.events).toEqual([]);
    expect(t.runner.isBusy).toBe(true);
  });

  it('two notices during one renewal give exactly one more pass', async () => {
    const t = await running();
    const first = deferred<unknown>();
    let resumes = 0;
    t.native.commands.set('resume_backup', () => (++resumes === 1 ? first.promise : { taskId: 'task-1' }));
    t.native.emit('backup-sts-expired', { taskId: 'task-1' });
    await settle();
    t.native.emit('backup-sts-expired', { taskId: 'task-1' });
    t.native.emit('backup-sts-expired', { taskId: 'task-1' });
    first.resolve({ taskId: 'task-1' });
    await settle();
    expect(resumes).toBe(2);
  });

  it('retries after 1 s and 2 s, then gives up and registers what was uploaded as partial', async () => {
    const t = await running();
    const name = t.runner.run?.backupName;
    t.native.emit('backup-progress', progress('task-1', { files_completed: 2, uploaded_bytes: 200 }));
    t.control.getSts = () => Promise.reject(new Error('网络不可用'));
    t.native.emit('backup-sts-expired', { taskId: 'task-1' });
    await settle();
    expect(t.page.errors()).toEqual(['STS 刷新失败，正在重试（1/3）']);
    await vi.advanceTimersByTimeAsync(999);
    expect(t.page.errors()).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    await settle();
    expect(t.page.errors()).toEqual(['STS 刷新失败，正在重试（1/3）', 'STS 刷新失败，正在重试（2/3）']);
    await vi.advanceTimersByTimeAsync(2000);
    await settle();
    expect(t.page.registrations).toEqual([
      expect.objectContaining({ fileName: name, fileSize: 200, complete: false, checksumSha256: 'task-1' }),
    ]);
    expect(t.page.events.slice(-3)).toEqual([
      { name: 'backup-records-changed', detail: undefined },
      { name: 'scheduled-backup-complete', detail: expect.objectContaining({ partial: true }) },
      { name: 'scheduled-backup-error', detail: 'STS 刷新失败，请重试：网络不可用' },
    ]);
    expect(t.page.reports).toEqual([{ code: 'backup_failed', group: RETENTION.group }]);
    expect(t.ended()).toEqual([{ error: 'STS 刷新失败，请重试：网络不可用', recordWaiting: false }]);
    expect(t.page.alerts).toEqual([{ error: 'STS 刷新失败，请重试：网络不可用', taskId: 'task-1' }]);
    expect(t.runner.isBusy).toBe(false);
    expect(t.runner.run).toBeNull();
  });

  it('giving up with nothing uploaded only reports', async () => {
    const t = await running();
    t.control.getSts = () => Promise.reject(new Error('网络不可用'));
    t.native.emit('backup-sts-expired', { taskId: 'task-1' });
    await vi.advanceTimersByTimeAsync(3000);
    await settle();
    expect(t.page.registrations).toEqual([]);
    expect(t.page.errors().slice(-1)[0]).toBe('STS 刷新失败，请重试：网络不可用');
  });

  it('a success after a failure counts again from zero', async () => {
    const t = await running();
    let calls = 0;
    t.control.getSts = () => (++calls === 1 ? Promise.reject(new Error('瞬断')) : Promise.resolve(CREDENTIALS));
    t.native.emit('backup-sts-expired', { taskId: 'task-1' });
    await vi.advanceTimersByTimeAsync(1000);
    await settle();
    expect(t.native.callsOf('resume_backup')).toHaveLength(1);
    expect(t.page.errors()).toEqual(['STS 刷新失败，正在重试（1/3）']);
    expect(t.runner.isBusy).toBe(true);
  });
});

describe('a run whose completion was lost', () => {
  async function lostRun(tasks: () => unknown) {
    const t = setup();
    t.native.commands.set('get_runtime_health', tasks);
    await t.enable();
    await t.trigger();
    // The main screen is left while the run goes on, and entered again.
    t.runner.setEnabled(false);
    await t.enable();
    t.nextMinute();
    return t;
  }

  it('is released when the native side no longer lists its task, and the next trigger starts', async () => {
    const t = await lostRun(() => ({ schedulerOk: true, tasks: [{ id: 'db-1', kind: 'database' }] }));
    await t.trigger();
    expect(t.native.callsOf('get_runtime_health')).toHaveLength(1);
    expect(t.native.callsOf('start_backup')).toHaveLength(2);
    expect(t.runner.run?.taskId).toBe('task-2');
  });

  it.each([
    ['its task is still listed', () => ({ tasks: [{ id: 'task-1', kind: 'files', status: 'uploading' }] })],
    ['the health cannot be read', () => Promise.reject('native busy')],
    ['the health has no task list', () => ({})],
  ])('is kept when %s', async (_case, tasks) => {
    const t = await lostRun(tasks);
    await t.trigger();
    expect(t.native.callsOf('start_backup')).toHaveLength(1);
    expect(t.runner.run?.taskId).toBe('task-1');
  });

  it('a late completion of a released run still registers it, without touching the new run', async () => {
    const t = await lostRun(() => ({ tasks: [] }));
    await t.trigger();
    t.native.emit('backup-complete', { taskId: 'task-1', success: true, progress: progress('task-1') });
    await settle();
    expect(t.page.registrations.map((r) => r.checksumSha256)).toEqual(['task-1']);
    expect(t.runner.run?.taskId).toBe('task-2');
    expect(t.runner.isBusy).toBe(true);
  });
});
