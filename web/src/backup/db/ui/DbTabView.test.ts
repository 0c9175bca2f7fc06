import { describe, expect, it } from 'vitest';
import type { DbBackupTabState } from '../dbBackupController';
import { emptyDbSourceForm, scheduleFormOf, type DbSource, type ResumableDbBackup } from '../dbSources';
import { dbSourceRowView, dbTabView } from './DbTabView';

function source(id: string, fields: Partial<DbSource> = {}): DbSource {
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

const ITEM: ResumableDbBackup = {
  taskId: 't1',
  backupName: 'erp_备份_x',
  sourceId: 's1',
  kind: 'copy_full',
  totalBytes: 2048,
  progress: 40,
  resumable: true,
};

function state(patch: Partial<DbBackupTabState> = {}): DbBackupTabState {
  return {
    sources: [source('s1')],
    selectedId: 's1',
    addOpen: false,
    addForm: emptyDbSourceForm(),
    addSaving: false,
    pageError: null,
    sourcesStatus: { loaded: true, failure: null },
    testResults: {},
    testingId: null,
    resumable: [],
    scheduleForm: scheduleFormOf(null),
    scheduleSaved: false,
    run: { taskId: null, progress: null, isRunning: false, error: null, lastResult: null, cancelling: false },
    runUnderWay: false,
    ...patch,
  };
}

describe('dbTabView', () => {
  it('shows the sources and the schedule of the selected one when idle', () => {
    const view = dbTabView(state());
    expect(view.run).toBeNull();
    expect(view.canBackup).toBe(true);
    expect(view.scheduleSource?.id).toBe('s1');
  });

  it('offers no backup and no schedule without sources', () => {
    const view = dbTabView(state({ sources: [], selectedId: null }));
    expect(view.canBackup).toBe(false);
    expect(view.scheduleSource).toBeNull();
  });

  it('shows the preparing card while SQL Server writes the file, and hides errors and resumable items', () => {
    const view = dbTabView(
      state({
        runUnderWay: true,
        pageError: 'old',
        resumable: [ITEM],
        run: { taskId: null, progress: null, isRunning: true, error: null, lastResult: null, cancelling: false },
      }),
    );
    expect(view.run?.phase).toBe('preparing');
    expect(view.pageError).toBeNull();
    expect(view.showResumable).toBe(false);
    expect(view.canBackup).toBe(false);
  });

  it('shows the upload figures once progress arrives', () => {
    const progress = {
      taskId: 't1',
      backupName: 'b',
      framesTotal: 8,
      framesDone: 3,
      overallProgress: 37.54,
      uploadedBytes: 1024,
      totalBytes: 4096,
      status: 'uploading',
    };
    const view = dbTabView(state({ runUnderWay: true, run: { taskId: 't1', progress, isRunning: true, error: null, lastResult: null, cancelling: false } }));
    expect(view.run).toMatchObject({ phase: 'uploading', percentText: '37.5%', framesText: '分片: 3/8' });
  });

  it('prefers the page error to the run error and moves it into the open add dialog', () => {
    const failed = { taskId: 't1', progress: null, isRunning: false, error: '数据库备份失败', lastResult: null, cancelling: false };
    expect(dbTabView(state({ run: failed })).pageError).toBe('数据库备份失败');
    expect(dbTabView(state({ run: failed, pageError: '数据源不存在' })).pageError).toBe('数据源不存在');
    const open = dbTabView(state({ addOpen: true, pageError: '名称已存在' }));
    expect(open.pageError).toBeNull();
    expect(open.dialogError).toBe('名称已存在');
  });

  it('shows resumable items only while idle', () => {
    expect(dbTabView(state({ resumable: [ITEM] })).showResumable).toBe(true);
    expect(dbTabView(state()).showResumable).toBe(false);
  });
});

describe('dbSourceRowView', () => {
  it('reads untested before any test', () => {
    const row = dbSourceRowView(state(), source('s1'));
    expect(row).toMatchObject({ title: '库 s1 · erp', detail: 'db01:1433 · SQL 账号 sa', statusText: '未测试', result: null });
    expect(row.selected).toBe(true);
    expect(row.canTest).toBe(true);
  });

  it('reads testing while its test runs and blocks other tests', () => {
    const s = state({ sources: [source('s1'), source('s2')], testingId: 's1', testResults: { s1: { ok: false, msg: 'x' } } });
    expect(dbSourceRowView(s, s.sources[0]!)).toMatchObject({ statusText: '连接中…', testing: true, result: null, canTest: false });
    expect(dbSourceRowView(s, s.sources[1]!)).toMatchObject({ statusText: '未测试', testing: false, canTest: false });
  });

  it('shows the outcome of a test', () => {
    const ok = state({ testResults: { s1: { ok: true, msg: 'Microsoft SQL Server 2019' } } });
    expect(dbSourceRowView(ok, ok.sources[0]!)).toMatchObject({
      statusText: '已连接',
      result: { ok: true, text: '连接成功：Microsoft SQL Server 2019' },
    });
    const failed = state({ testResults: { s1: { ok: false, msg: '登录失败' } } });
    expect(dbSourceRowView(failed, failed.sources[0]!)).toMatchObject({
      statusText: '连接失败',
      result: { ok: false, text: '连接失败：登录失败' },
    });
  });

  it('shows a named instance without a port and Windows logins without a user', () => {
    const s = source('s1', { host: '.\\SQLEXPRESS', authType: 'windows', username: null });
    expect(dbSourceRowView(state({ sources: [s] }), s).detail).toBe('.\\SQLEXPRESS · Windows 认证');
  });
});
