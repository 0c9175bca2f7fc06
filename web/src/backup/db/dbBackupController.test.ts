import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  canBackupSelected,
  DbBackupTabController,
  dbTabError,
  selectedDbSource,
  SCHEDULE_SAVED_MS,
  SOURCES_FAILED,
} from './dbBackupController';
import { dbTabView } from './ui/DbTabView';
import { CREDENTIALS, deferred, fakeNative, fakePage, settle, STS_INPUT, type Deferred } from '../../test/scheduledRunnerFakes';

const STAMP = '20260114-093005-000-[0-9a-f]{8}';

function sourceRecord(id: string, fields: Record<string, unknown> = {}) {
  return {
    id,
    name: `库 ${id}`,
    host: 'db01',
    port: 1433,
    database: 'erp',
    authType: 'sql',
    username: 'sa',
    scheduleEnabled: false,
    scheduleFreq: 'daily',
    scheduleHour: 1,
    scheduleMinute: 0,
    intervalMinutes: 60,
    ...fields,
  };
}

function retentionOf(sourceId: string) {
  return { installationId: 'i'.repeat(64), group: `db-copy-full:${sourceId.padEnd(64, '0')}` };
}

function completion(taskId: string, fields: Record<string, unknown> = {}) {
  return {
    taskId,
    success: true,
    ossKey: `backups/devices/d1/${taskId}.dbenc`,
    progress: { taskId, framesTotal: 12, framesDone: 12, totalBytes: 4096, uploadedBytes: 4096, overallProgress: 100, status: 'completed' },
    sourceId: 's1',
    kind: 'copy_full',
    ...fields,
  };
}

function setup(sources: unknown[] = [sourceRecord('s1'), sourceRecord('s2', { database: 'hr' })]) {
  const native = fakeNative();
  let listed = sources;
  const starts: Deferred<{ taskId: string }>[] = [];
  native.commands.set('list_db_sources', () => listed);
  native.commands.set('list_resumable_db_backups', () => []);
  native.commands.set('start_db_backup', () => {
    const answer = deferred<{ taskId: string }>();
    starts.push(answer);
    return answer.promise;
  });
  native.commands.set('resume_db_backup', (args) => ({ taskId: args.taskId }));
  native.commands.set('test_db_connection', () => 'Microsoft SQL Server 2019\n\tCopyright');
  const { page, control, deps } = fakePage(native);
  const stats = vi.fn();
  const controller = new DbBackupTabController({
    deps: { ...deps, databaseRetention: async (sourceId) => retentionOf(sourceId) },
    onStatsChanged: stats,
  });
  const state = () => controller.getState();
  const mount = async () => {
    const unmount = controller.mount();
    await settle();
    return unmount;
  };
  // Starts a backup of the selected source; SQL Server answers when `answer` is called.
  const backup = async () => {
    const done = controller.backupSelected();
    await settle();
    return {
      done,
      answer: async (taskId: string) => {
        starts[starts.length - 1].resolve({ taskId });
        await done;
        await settle();
      },
    };
  };
  const emit = async (event: string, payload: unknown) => {
    native.emit(event, payload);
    await settle();
  };
  const setSources = (next: unknown[]) => (listed = next);
  return { native, page, control, controller, state, mount, backup, emit, stats, starts, setSources };
}

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(new Date(2026, 0, 14, 9, 30, 5));
  vi.spyOn(console, 'log').mockImplementation(() => undefined);
});

afterEach(() => {
  vi.useRealTimers();
});

describe('sources', () => {
  it('mounting lists the sources and selects the first, whose schedule fills the form', async () => {
    const t = setup([sourceRecord('s1', { scheduleEnabled: true, scheduleFreq: 'interval', intervalMinutes: 15 }), sourceRecord('s2')]);
    await t.mount();
    expect(t.state().sources.map((s) => s.id)).toEqual(['s1', 's2']);
    expect(t.state().selectedId).toBe('s1');
    expect(t.state().scheduleForm).toEqual({ enabled: true, frequency: 'interval', hour: 1, minute: 0, intervalMinutes: '15' });
    expect(canBackupSelected(t.state())).toBe(true);
  });

  it('an empty list selects nothing and offers no backup', async () => {
    const t = setup([]);
    await t.mount();
    expect(selectedDbSource(t.state())).toBeNull();
    expect(canBackupSelected(t.state())).toBe(false);
    await t.controller.backupSelected();
    expect(t.native.callsOf('start_db_backup')).toEqual([]);
  });

  it('a listing failure shows its text; a failing resumable list is ignored', async () => {
    const t = setup();
    t.native.commands.set('list_db_sources', () => Promise.reject('服务未启动'));
    t.native.commands.set('list_resumable_db_backups', () => Promise.reject('x'));
    await t.mount();
    expect(t.state().pageError).toBe('服务未启动');
    expect(t.state().resumable).toEqual([]);
    // Not an empty list: its place says it could not be read, until a retry reads it.
    expect(t.state().sourcesStatus).toEqual({ loaded: false, failure: SOURCES_FAILED });
    t.native.commands.set('list_db_sources', () => [sourceRecord('s1')]);
    await t.controller.loadSources();
    expect(t.state().sourcesStatus).toEqual({ loaded: true, failure: null });
    expect(t.state().sources.map((s) => s.id)).toEqual(['s1']);
  });

  it('adding sends the cleaned input once, selects the new source and tests it at once', async () => {
    const t = setup([sourceRecord('s1')]);
    await t.mount();
    const added = deferred<unknown>();
    t.native.commands.set('add_db_source', () => added.promise);
    t.controller.openAddDialog();
    t.controller.editAddForm({ name: ' 生产库 ', host: '.\\SQLEXPRESS', port: 'abc', database: ' sales ', password: 'pw' });
    expect(t.state().addForm.port).toBe('');
    const saving = t.controller.saveNewSource();
    void t.controller.saveNewSource();
    expect(t.state().addSaving).toBe(true);
    t.setSources([sourceRecord('s1'), sourceRecord('s9')]);
    added.resolve(sourceRecord('s9'));
    await saving;
    expect(t.native.callsOf('add_db_source')).toEqual([
      { input: { name: '生产库', host: '.\\SQLEXPRESS', port: 1433, database: 'sales', authType: 'sql', username: 'sa', password: 'pw' } },
    ]);
    expect(t.state()).toMatchObject({ addOpen: false, addSaving: false, selectedId: 's9' });
    expect(t.native.callsOf('test_db_connection')).toEqual([{ id: 's9' }]);
    expect(t.state().testResults.s9).toEqual({ ok: true, msg: 'Microsoft SQL Server 2019' });
    expect(t.page.eventNames()).toEqual(['backup-config-changed']);
  });

  it('a refused add keeps the dialog open and shows the refusal', async () => {
    const t = setup();
    await t.mount();
    t.native.commands.set('add_db_source', () => Promise.reject('未知认证类型: x'));
    t.controller.openAddDialog();
    t.controller.editAddForm({ name: 'a', database: 'b' });
    await t.controller.saveNewSource();
    expect(t.state()).toMatchObject({ addOpen: true, addSaving: false, pageError: '未知认证类型: x' });
    expect(t.page.eventNames()).toEqual([]);
  });

  it('removing the selected source drops its test result and selects the first again', async () => {
    const t = setup();
    await t.mount();
    t.controller.selectSource('s2');
    await t.controller.testConnection('s2');
    t.native.commands.set('remove_db_source', () => null);
    t.setSources([sourceRecord('s1')]);
    await t.controller.removeSource('s2');
    expect(t.native.callsOf('remove_db_source')).toEqual([{ id: 's2' }]);
    expect(t.state().testResults).toEqual({});
    expect(t.state().selectedId).toBe('s1');
    expect(t.page.eventNames()).toEqual(['backup-config-changed']);
  });

  it('a failed test shows its text; the mark is cleared either way', async () => {
    const t = setup();
    await t.mount();
    const answer = deferred<string>();
    t.native.commands.set('test_db_connection', () => answer.promise);
    const testing = t.controller.testConnection('s1');
    await settle();
    expect(t.state().testingId).toBe('s1');
    answer.reject('用户 sa 登录失败');
    await testing;
    expect(t.state()).toMatchObject({ testingId: null, testResults: { s1: { ok: false, msg: '用户 sa 登录失败' } } });
  });
});

describe('schedule', () => {
  it('takes each selected source values; saving sends six values and reads "已保存" for 2 s', async () => {
    const t = setup([sourceRecord('s1'), sourceRecord('s2', { scheduleEnabled: true, scheduleFreq: 'monthly', scheduleHour: 23, scheduleMinute: 55 })]);
    await t.mount();
    t.controller.selectSource('s2');
    expect(t.state().scheduleForm).toEqual({ enabled: true, frequency: 'monthly', hour: 23, minute: 55, intervalMinutes: '60' });
    t.native.commands.set('update_db_source_schedule', () => null);
    t.controller.editScheduleForm({ frequency: 'interval', intervalMinutes: '0' });
    await t.controller.saveSchedule();
    expect(t.native.callsOf('update_db_source_schedule')).toEqual([
      { sourceId: 's2', scheduleEnabled: true, scheduleFreq: 'interval', scheduleHour: 23, scheduleMinute: 55, intervalMinutes: 60 },
    ]);
    expect(t.page.eventNames()).toEqual(['backup-config-changed']);
    expect(t.state().scheduleSaved).toBe(true);
    // The reload keeps the form as edited for the same source.
    expect(t.state().scheduleForm.frequency).toBe('interval');
    vi.advanceTimersByTime(SCHEDULE_SAVED_MS - 1);
    expect(t.state().scheduleSaved).toBe(true);
    vi.advanceTimersByTime(1);
    expect(t.state().scheduleSaved).toBe(false);
  });

  it('a switch turned on and left unsaved reads as unsaved; once saved the form shows what was stored', async () => {
    const t = setup();
    await t.mount();
    t.controller.editScheduleForm({ enabled: true, frequency: 'interval', intervalMinutes: '2000' });
    // Leaving the page keeps the tab mounted: the edit stays, and so does its mark.
    expect(dbTabView(t.state()).scheduleUnsaved).toBe(true);
    const stored = sourceRecord('s1', { scheduleEnabled: true, scheduleFreq: 'interval', intervalMinutes: 1440 });
    t.native.commands.set('update_db_source_schedule', () => stored);
    t.setSources([stored, sourceRecord('s2')]);
    await t.controller.saveSchedule();
    expect(t.state().scheduleForm).toEqual({ enabled: true, frequency: 'interval', hour: 1, minute: 0, intervalMinutes: '1440' });
    expect(dbTabView(t.state()).scheduleUnsaved).toBe(false);
  });

  it('a form edited while its save runs keeps the edit, marked unsaved', async () => {
    const t = setup();
    await t.mount();
    const answer = deferred<unknown>();
    t.native.commands.set('update_db_source_schedule', () => answer.promise);
    t.controller.editScheduleForm({ enabled: true });
    const saving = t.controller.saveSchedule();
    t.controller.editScheduleForm({ hour: 5 });
    const stored = sourceRecord('s1', { scheduleEnabled: true });
    t.setSources([stored, sourceRecord('s2')]);
    answer.resolve(stored);
    await saving;
    expect(t.state().scheduleForm).toMatchObject({ enabled: true, hour: 5 });
    expect(dbTabView(t.state()).scheduleUnsaved).toBe(true);
  });

  it('a refused schedule shows the refusal and is not marked saved', async () => {
    const t = setup();
    await t.mount();
    t.native.commands.set('update_db_source_schedule', () => Promise.reject('数据源不存在'));
    await t.controller.saveSchedule();
    expect(t.state()).toMatchObject({ pageError: '数据源不存在', scheduleSaved: false });
  });
});

describe('a manual backup', () => {
  it('a cancel pressed while the credentials come sends no start and reports no failure', async () => {
    const t = setup();
    await t.mount();
    const credentials = deferred<typeof CREDENTIALS>();
    t.control.getSts = () => credentials.promise;
    const done = t.controller.backupSelected();
    await settle();
    await t.controller.cancelBackup();
    expect(t.state().run.cancelling).toBe(true);
    credentials.resolve(CREDENTIALS);
    await done;
    await settle();
    expect(t.native.callsOf('start_db_backup')).toEqual([]);
    expect(t.state()).toMatchObject({ runUnderWay: false, run: { cancelling: false, error: '备份已取消' } });
    expect(t.page.reports).toEqual([]);
  });

  it('starts a copy-only full backup named after the database and registers its completion once', async () => {
    const t = setup();
    await t.mount();
    const run = await t.backup();
    expect(t.state().runUnderWay).toBe(true);
    expect(t.native.callsOf('start_db_backup')).toEqual([
      { sourceId: 's1', kind: 'copy_full', backupName: expect.stringMatching(new RegExp(`^erp_备份_${STAMP}$`)), sts: STS_INPUT },
    ]);
    const backupName = t.native.callsOf('start_db_backup')[0].backupName;
    await run.answer('db-1');
    await t.emit('db-backup-progress', { taskId: 'db-1', framesDone: 3, framesTotal: 12, overallProgress: 25 });
    expect(t.state().run.progress?.overallProgress).toBe(25);
    await t.emit('db-backup-complete', completion('db-1'));
    await t.emit('db-backup-complete', completion('db-1'));
    expect(t.page.registrations).toEqual([
      {
        fileName: backupName,
        ossKey: 'backups/devices/d1/db-1.dbenc',
        fileSize: 4096,
        checksumSha256: 'db-1',
        partsTotal: 12,
        complete: true,
        retention: retentionOf('s1'),
      },
    ]);
    expect(t.state().run).toEqual({ taskId: null, progress: null, isRunning: false, error: null, lastResult: null, cancelling: false });
    expect(t.state().runUnderWay).toBe(false);
    expect(t.stats).toHaveBeenCalledTimes(1);
    expect(t.page.eventNames()).toEqual(['backup-records-changed']);
    expect(t.native.callsOf('list_resumable_db_backups')).toHaveLength(2);
  });

  it('a completion without ossKey is registered under the prefix and the backup name', async () => {
    const t = setup();
    await t.mount();
    const run = await t.backup();
    await run.answer('db-1');
    await t.emit('db-backup-complete', completion('db-1', { ossKey: undefined, progress: undefined }));
    const [item] = t.page.registrations;
    expect(item.ossKey).toBe(`backups/devices/d1/${item.fileName}/`);
    expect([item.fileSize, item.partsTotal]).toEqual([0, 1]);
  });

  it('a completion that overtakes the start answer is registered once the answer arrives', async () => {
    const t = setup();
    await t.mount();
    const run = await t.backup();
    await t.emit('db-backup-complete', completion('db-7'));
    expect(t.page.registrations).toEqual([]);
    await run.answer('db-7');
    expect(t.page.registrations.map((r) => r.checksumSha256)).toEqual(['db-7']);
    expect(t.state().runUnderWay).toBe(false);
  });

  it('a completion of a scheduled run never ends the tab run', async () => {
    const t = setup();
    await t.mount();
    const run = await t.backup();
    await run.answer('db-1');
    await t.emit('db-backup-progress', { taskId: 'sched-1', overallProgress: 80 });
    await t.emit('db-backup-complete', completion('sched-1'));
    expect(t.state().run).toMatchObject({ isRunning: true, taskId: 'db-1', progress: null });
    expect(t.page.registrations).toEqual([]);
  });

  it('a press while credentials are still fetched starts nothing more', async () => {
    const t = setup();
    await t.mount();
    const sts = deferred<typeof CREDENTIALS>();
    t.control.getSts = () => sts.promise;
    const first = t.controller.backupSelected();
    expect(t.state().runUnderWay).toBe(true);
    await t.controller.backupSelected();
    t.controller.openAddDialog();
    expect(t.state().addOpen).toBe(false);
    sts.resolve(CREDENTIALS);
    await settle();
    expect(t.native.callsOf('start_db_backup')).toHaveLength(1);
    t.starts[0].resolve({ taskId: 'db-1' });
    await first;
  });

  it.each<[string, (t: ReturnType<typeof setup>) => void, string]>([
    ['credentials are refused', (t) => (t.control.getSts = () => Promise.reject(new Error('云端容量已满'))), '云端容量已满'],
    ['the native start fails', (t) => t.native.commands.set('start_db_backup', () => Promise.reject('备份名称过长')), '备份名称过长'],
  ])('when %s: a backup_failed report and the text as page error', async (_case, arrange, text) => {
    const t = setup();
    await t.mount();
    arrange(t);
    await t.controller.backupSelected();
    await settle();
    expect(t.page.reports).toEqual([{ code: 'backup_failed', group: retentionOf('s1').group }]);
    expect(dbTabError(t.state())).toBe(text);
    expect(t.state().runUnderWay).toBe(false);
  });

  it('a failed run shows its error with no report; "关闭" clears it', async () => {
    const t = setup();
    await t.mount();
    const run = await t.backup();
    await run.answer('db-1');
    await t.emit('db-backup-complete', { taskId: 'db-1', success: false, error: '备份已取消' });
    expect(dbTabError(t.state())).toBe('备份已取消');
    expect(t.page.reports).toEqual([]);
    t.controller.dismissError();
    expect(dbTabError(t.state())).toBeNull();
    expect(t.state().run.lastResult).toBeNull();
  });

  it('a database name with separators is cleaned, so the native side accepts it', async () => {
    const t = setup([sourceRecord('s1', { database: 'fin/2024' })]);
    await t.mount();
    await t.backup();
    expect(t.native.callsOf('start_db_backup')[0].backupName).toMatch(new RegExp(`^fin_2024_备份_${STAMP}$`));
  });
});

describe('registration failures', () => {
  it.each<[string, (t: ReturnType<typeof setup>) => void, string]>([
    [
      'the service refuses it now',
      (t) => (t.control.register = () => Promise.reject(new Error('服务暂不可用'))),
      '数据库备份已上传，但服务端记录写入失败：服务暂不可用',
    ],
    ['there is no local storage', (t) => (t.control.storage = null), '数据库备份已上传，但服务端记录写入失败：无法保存备份登记任务'],
  ])('when %s: a registration_failed report and the text', async (_case, arrange, text) => {
    const t = setup();
    const logged = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    await t.mount();
    arrange(t);
    const run = await t.backup();
    await run.answer('db-1');
    await t.emit('db-backup-complete', completion('db-1'));
    expect(dbTabError(t.state())).toBe(text);
    expect(t.page.reports).toEqual([{ code: 'registration_failed', group: retentionOf('s1').group }]);
    expect(logged).toHaveBeenCalledWith('[Manual DB Backup] Registration failed:', expect.any(Error));
    expect(t.stats).not.toHaveBeenCalled();
  });
});

describe('credential expiry', () => {
  it('resumes the tab run once with fresh credentials; expiries of other tasks are ignored', async () => {
    const t = setup();
    await t.mount();
    const run = await t.backup();
    await run.answer('db-1');
    await t.emit('db-backup-sts-expired', { taskId: 'sched-1' });
    expect(t.native.callsOf('resume_db_backup')).toEqual([]);
    await t.emit('db-backup-sts-expired', { taskId: 'db-1' });
    expect(t.native.callsOf('resume_db_backup')).toEqual([{ taskId: 'db-1', sts: STS_INPUT }]);
    expect(t.state().runUnderWay).toBe(true);
    await t.emit('db-backup-complete', completion('db-1'));
    expect(t.page.registrations).toHaveLength(1);
  });

  it('when the fetch fails the run ends with the STS text and a backup_failed report', async () => {
    const t = setup();
    await t.mount();
    const run = await t.backup();
    await run.answer('db-1');
    t.control.getSts = () => Promise.reject(new Error('暂时无法核实云端容量'));
    await t.emit('db-backup-sts-expired', { taskId: 'db-1' });
    expect(t.state().runUnderWay).toBe(false);
    expect(dbTabError(t.state())).toBe('STS 刷新失败，请手动续传: 暂时无法核实云端容量');
    expect(t.page.reports).toEqual([{ code: 'backup_failed', group: retentionOf('s1').group }]);
    expect(t.native.callsOf('resume_db_backup')).toEqual([]);
  });

  it('an expiry that overtakes the start answer resumes once the answer names the task', async () => {
    const t = setup();
    await t.mount();
    const run = await t.backup();
    await t.emit('db-backup-sts-expired', { taskId: 'db-1' });
    expect(t.native.callsOf('resume_db_backup')).toEqual([]);
    await run.answer('db-1');
    expect(t.native.callsOf('resume_db_backup')).toEqual([{ taskId: 'db-1', sts: STS_INPUT }]);
  });

  it('is no longer heard after unmounting', async () => {
    const t = setup();
    const unmount = await t.mount();
    unmount();
    expect(t.native.listenerCount('db-backup-sts-expired')).toBe(0);
  });
});

describe('resumable backups', () => {
  const items = [
    { taskId: 'old-1', backupName: 'erp_备份_a', sourceId: 's1', kind: 'copy_full', totalBytes: 2048, progress: 40, resumable: true },
    { taskId: 'old-2', backupName: 'hr_备份_b', sourceId: 's2', kind: 'copy_full', totalBytes: 10, progress: 0, resumable: false },
  ];

  it('"续传" resumes with fresh credentials and registers under the item name', async () => {
    const t = setup();
    t.native.commands.set('list_resumable_db_backups', () => items);
    await t.mount();
    await t.controller.resumeItem(t.state().resumable[1]);
    expect(t.native.callsOf('resume_db_backup')).toEqual([]);
    await t.controller.resumeItem(t.state().resumable[0]);
    expect(t.native.callsOf('resume_db_backup')).toEqual([{ taskId: 'old-1', sts: STS_INPUT }]);
    await t.emit('db-backup-complete', completion('old-1'));
    expect(t.page.registrations.map((r) => [r.fileName, r.checksumSha256])).toEqual([['erp_备份_a', 'old-1']]);
  });

  it('a refused resume shows the native text with a backup_failed report', async () => {
    const t = setup();
    t.native.commands.set('list_resumable_db_backups', () => items);
    t.native.commands.set('resume_db_backup', () => Promise.reject('备份临时文件已不存在，无法续传。'));
    await t.mount();
    await t.controller.resumeItem(t.state().resumable[0]);
    await settle();
    expect(dbTabError(t.state())).toBe('备份临时文件已不存在，无法续传。');
    expect(t.page.reports).toEqual([{ code: 'backup_failed', group: retentionOf('s1').group }]);
  });

  it('"丢弃" discards and reloads; a refusal shows its text', async () => {
    const t = setup();
    let listed = items;
    t.native.commands.set('list_resumable_db_backups', () => listed);
    t.native.commands.set('discard_db_backup', ({ taskId }) => {
      if (taskId === 'old-1') return Promise.reject('该任务已开始云端上传，不能直接丢弃。');
      listed = items.filter((i) => i.taskId !== taskId);
      return null;
    });
    await t.mount();
    await t.controller.discardItem('old-2');
    expect(t.state().resumable.map((i) => i.taskId)).toEqual(['old-1']);
    await t.controller.discardItem('old-1');
    expect(t.state().pageError).toBe('该任务已开始云端上传，不能直接丢弃。');
  });
});
