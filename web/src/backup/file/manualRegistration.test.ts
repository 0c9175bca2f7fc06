import { describe, expect, it, vi } from 'vitest';
import { login } from '../../test/fakeBackend';
import type { BackupProgressView } from './backupProgress';
import { backupRecordRows, recordFilesText, recordStatusText } from './backupRecords';
import { FileBackupController, INITIAL_BACKUP_STATE, type ManualBackupState } from './fileBackupController';
import {
  manualRegistrationDue,
  registerManualBackup,
  type ManualRegistrationEffects,
} from './manualRegistration';
import { readRegistrationQueue, registerBackup } from '../../duties/registrationQueue';
import { CREDENTIALS, fakeNative, fakePage, progressView as view, settle } from '../../test/scheduledRunnerFakes';

const RETENTION = Object.freeze({ installationId: 'i'.repeat(64), group: `files:${'a'.repeat(64)}` });
const NAME = '备份_20260114-093005-000-1f3a9c2e';
const OSS_KEY = `${CREDENTIALS.prefix}/${NAME}/`;

function ended(success: boolean, fields: Partial<BackupProgressView> = {}, error?: string): ManualBackupState {
  const progress = view(fields);
  return {
    ...INITIAL_BACKUP_STATE,
    generation: 4,
    taskId: 'task-1',
    progress,
    lastResult: { taskId: 'task-1', success, progress, ...(error === undefined ? {} : { error }) },
    backupName: NAME,
    prefix: CREDENTIALS.prefix,
    retention: { ...RETENTION },
  };
}

function effects(register: (input: unknown) => Promise<string> = async () => 'b-1') {
  const calls = {
    registered: [] as unknown[],
    reports: [] as [string, unknown][],
    dashboard: [] as [number, number][],
    events: [] as string[],
    reloads: 0,
  };
  const given: ManualRegistrationEffects = {
    registerBackup: (_storage, input) => {
      calls.registered.push(input);
      return register(input);
    },
    localStorage: () => localStorage,
    recordFailureReport: (code, group) => calls.reports.push([code, group]),
    addToDashboard: (files, bytes) => calls.dashboard.push([files, bytes]),
    reloadDashboard: () => {
      calls.reloads += 1;
    },
    dispatch: (name) => calls.events.push(name),
  };
  return { calls, given };
}

function fakeController() {
  return { reset: vi.fn(), reportError: vi.fn() };
}

describe('registerManualBackup', () => {
  it.each([
    { state: INITIAL_BACKUP_STATE, due: false },
    { state: { ...ended(true), backupName: null }, due: false },
    { state: { ...ended(true), progress: null }, due: false },
    { state: ended(true), due: true },
  ])('is due only with a result, a progress and a name ($due)', ({ state, due }) => {
    expect(manualRegistrationDue(state)).toBe(due);
  });

  it('registers a successful run under prefix and name, adds it to the figures and announces it', async () => {
    const controller = fakeController();
    const { calls, given } = effects();
    await expect(registerManualBackup(ended(true), controller, given)).resolves.toBe('registered');
    expect(controller.reset).toHaveBeenCalledOnce();
    expect(calls.registered).toEqual([
      {
        fileName: NAME,
        ossKey: OSS_KEY,
        fileSize: 1000,
        checksumSha256: 'task-1',
        partsTotal: 10,
        complete: true,
        retention: RETENTION,
      },
    ]);
    expect(calls.dashboard).toEqual([[10, 1000]]);
    expect(calls.events).toEqual(['backup-records-changed']);
    expect(calls.reloads).toBe(1);
    expect(controller.reportError).not.toHaveBeenCalled();
  });

  it.each([
    { error: '7 个文件上传失败：a（拒绝）', shown: '7 个文件上传失败：a（拒绝）' },
    { error: undefined, shown: '部分文件上传失败（已完成 3/10 个文件）' },
  ])('a failed run with 3 of 10 files is registered partial and shows "$shown"', async ({ error, shown }) => {
    const controller = fakeController();
    const { calls, given } = effects();
    const state = ended(false, { filesCompleted: 3, uploadedBytes: 300 }, error);
    await registerManualBackup(state, controller, given);
    expect(calls.registered).toEqual([expect.objectContaining({ fileSize: 300, complete: false, partsTotal: 3 })]);
    expect(calls.dashboard).toEqual([[3, 300]]);
    expect(controller.reportError).toHaveBeenCalledWith(shown, 4);
  });

  // The run the user met: cancelled during an outage with 52 of 324 files up, the service down.
  it.each([
    {
      what: 'cancelled, the record written',
      success: false,
      error: '备份已取消',
      failure: undefined,
      shown: '备份已取消（已上传 52/324 个文件）',
    },
    {
      what: 'cancelled, the record not written',
      success: false,
      error: '备份已取消',
      failure: new Error('无法连接服务器，请检查网络'),
      shown: '备份已取消（已上传 52/324 个文件）；已上传的 52 个文件的备份记录未能写入服务端，将自动重试：无法连接服务器，请检查网络',
    },
    {
      what: 'stopped by the outage, the record not written',
      success: false,
      error: '无法连接备份服务或存储服务，备份已中止（已上传 52/324 个文件）。',
      failure: new Error(''),
      shown: '无法连接备份服务或存储服务，备份已中止（已上传 52/324 个文件）。；已上传的 52 个文件的备份记录未能写入服务端，将自动重试',
    },
  ])('$what: "$shown", a record of the 52 files', async ({ success, error, failure, shown }) => {
    const controller = fakeController();
    const { calls, given } = effects(failure === undefined ? undefined : () => Promise.reject(failure));
    const figures = { filesTotal: 324, filesCompleted: 52, uploadedBytes: 15_500_000, completedBytes: 15_000_000 };
    const state = ended(success, { ...figures, totalBytes: 328_000_000, partsTotal: 238 }, error);
    await registerManualBackup(state, controller, given);
    // The bytes of the 52 files, not those of a part whose file was never completed.
    expect(calls.registered).toEqual([expect.objectContaining({ partsTotal: 52, fileSize: 15_000_000, complete: false })]);
    expect(controller.reportError).toHaveBeenCalledWith(shown, 4);
    expect(shown).not.toContain('备份已上传');
  });

  it('a cancelled run that uploaded nothing is not registered and keeps its message', async () => {
    const controller = fakeController();
    const { calls, given } = effects();
    const state = ended(false, { filesCompleted: 0, uploadedBytes: 0 }, '备份已取消');
    await expect(registerManualBackup(state, controller, given)).resolves.toBe('kept');
    expect(controller.reset).not.toHaveBeenCalled();
    expect(calls.registered).toEqual([]);
  });

  it.each(['mock-1', 'test-task-1'])('a stand-in run %s is reset but never registered', async (taskId) => {
    const controller = fakeController();
    const { calls, given } = effects();
    const state = ended(true);
    await registerManualBackup({ ...state, lastResult: { ...state.lastResult!, taskId } }, controller, given);
    expect(controller.reset).toHaveBeenCalledOnce();
    expect(calls.registered).toEqual([]);
  });

  it.each([
    { failure: new Error('服务暂不可用'), shown: '备份已上传，但服务端记录写入失败：服务暂不可用' },
    { failure: new Error(''), shown: '备份已上传，但服务端记录写入失败' },
    { failure: null, shown: '备份已上传，但服务端记录写入失败：无法保存备份登记任务' },
  ])('a failing registration shows "$shown" and files a report', async ({ failure, shown }) => {
    const controller = fakeController();
    const { calls, given } = effects(() => Promise.reject(failure));
    if (failure === null) given.localStorage = () => null;
    await expect(registerManualBackup(ended(true), controller, given)).resolves.toBe('failed');
    expect(controller.reportError).toHaveBeenCalledWith(shown, 4);
    expect(calls.reports).toEqual([['registration_failed', RETENTION]]);
    expect(calls.dashboard).toEqual([]);
  });

  it('real controller and queue: a registration failing after an upload shows why and leaves a pending row', async () => {
    login({ userId: 'u1', deviceId: 'd1' });
    const native = fakeNative();
    native.commands.set('start_backup', () => ({ taskId: 'task-1' }));
    const { deps } = fakePage(native);
    const controller = new FileBackupController({
      ...deps,
      fileRetention: async () => ({ ...RETENTION }),
      windowEvents: new EventTarget(),
      startTimer: () => () => undefined,
    });
    await controller.startBackup(['C:\\Data'], CREDENTIALS, NAME);
    const done = { task_id: 'task-1', files_total: 2, files_completed: 2, total_bytes: 50, uploaded_bytes: 50, parts_total: 2 };
    native.emit('backup-complete', { taskId: 'task-1', success: true, progress: done });
    const api = { register: () => Promise.reject(new Error('服务暂不可用')), complete: async () => undefined };
    const { calls, given } = effects();
    given.registerBackup = (storage, input) => registerBackup(storage, input, api);

    const state = controller.getState();
    expect(manualRegistrationDue(state)).toBe(true);
    await registerManualBackup(state, controller, given);
    await settle();
    expect(controller.getState()).toMatchObject({
      isRunning: false,
      lastResult: null,
      error: '备份已上传，但服务端记录写入失败：服务暂不可用',
    });
    expect(calls.reports).toEqual([['registration_failed', RETENTION]]);
    const rows = backupRecordRows(readRegistrationQueue(localStorage), null, new Date());
    expect(rows.map((row) => [row.ossKey, recordStatusText(row), recordFilesText(row)])).toEqual([
      [OSS_KEY, '登记重试中', '2 个文件（登记重试中）'],
    ]);
  });

  it('a message for a run the user has moved past is dropped', async () => {
    const native = fakeNative();
    let next = 1;
    native.commands.set('start_backup', () => ({ taskId: `task-${next++}` }));
    const { deps } = fakePage(native);
    const controller = new FileBackupController({
      ...deps,
      fileRetention: async () => ({ ...RETENTION }),
      windowEvents: new EventTarget(),
      startTimer: () => () => undefined,
    });
    await controller.startBackup(['C:\\Data'], CREDENTIALS, NAME);
    const done = { task_id: 'task-1', files_total: 1, total_bytes: 5 };
    native.emit('backup-complete', { taskId: 'task-1', success: true, progress: done });
    let fail!: (reason: unknown) => void;
    const { given } = effects(() => new Promise((_resolve, reject) => (fail = reject)));
    const registering = registerManualBackup(controller.getState(), controller, given);
    await controller.startBackup(['C:\\Data'], CREDENTIALS, NAME);
    fail(new Error('服务暂不可用'));
    await registering;
    expect(controller.getState()).toMatchObject({ taskId: 'task-2', isRunning: true, error: null });
  });
});
