import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { MISSING_OSS_KEY_MESSAGE, NO_STORAGE_MESSAGE, ScheduledDbBackupRunner } from './scheduledDbBackupRunner';
import { CREDENTIALS, deferred, fakeNative, fakePage, settle, STS_INPUT } from '../../test/scheduledRunnerFakes';

const SOURCE = '3f2a9c1e-0000-4000-8000-000000000001';
const OTHER = '77aa0000-0000-4000-8000-000000000002';
const STAMP = '20260114-093005-000-[0-9a-f]{8}';

function retentionOf(sourceId: string) {
  return { installationId: 'i'.repeat(64), group: `db-copy-full:${sourceId.replace(/-/g, '').padEnd(64, '0')}` };
}

function completion(taskId: string, fields: Record<string, unknown> = {}) {
  return {
    taskId,
    success: true,
    ossKey: `backups/devices/d1/${taskId}.dbenc`,
    progress: { taskId, framesTotal: 12, framesDone: 12, totalBytes: 4096, uploadedBytes: 4096, status: 'completed' },
    sourceId: SOURCE,
    kind: 'copy_full',
    ...fields,
  };
}

function setup() {
  const native = fakeNative();
  let nextTask = 1;
  native.commands.set('list_db_sources', () => [{ id: SOURCE, name: '订单', database: 'erp' }]);
  native.commands.set('start_db_backup', () => ({ taskId: `db-task-${nextTask++}` }));
  native.commands.set('resume_db_backup', (args) => ({ taskId: args.taskId }));
  native.commands.set('get_runtime_health', () => ({ tasks: [] }));
  const { page, control, deps } = fakePage(native);
  const retentionKinds: string[] = [];
  const runner = new ScheduledDbBackupRunner({
    deps: {
      ...deps,
      databaseRetention: async (sourceId, kind) => {
        retentionKinds.push(kind);
        return retentionOf(sourceId);
      },
    },
  });
  const trigger = async (sourceId = SOURCE) => {
    native.emit('db-backup-scheduled-trigger', { sourceId, triggeredAt: '2026-01-14T01:30:05Z' });
    await settle();
  };
  const complete = async (payload: unknown) => {
    native.emit('db-backup-complete', payload);
    await settle();
  };
  const later = (ms: number) => vi.setSystemTime(Date.now() + ms);
  return { runner, native, page, control, retentionKinds, trigger, complete, later };
}

async function enabled() {
  const t = setup();
  t.runner.setEnabled(true);
  await settle();
  return t;
}

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(new Date(2026, 0, 14, 9, 30, 5));
});

afterEach(() => {
  vi.useRealTimers();
});

describe('listeners', () => {
  it('registers the three listeners in order and reports the database listener healthy', async () => {
    const t = await enabled();
    expect(t.native.subscribed).toEqual(['db-backup-complete', 'db-backup-sts-expired', 'db-backup-scheduled-trigger']);
    expect(t.page.health).toEqual([{ kind: 'database', healthy: true }]);
  });

  it('disabling (sign-out) reports the listener down and stops handling triggers and completions', async () => {
    const t = await enabled();
    t.runner.setEnabled(false);
    expect(t.page.health[t.page.health.length - 1]).toEqual({ kind: 'database', healthy: false });
    await t.trigger();
    expect(t.native.callsOf('start_db_backup')).toEqual([]);
    expect(t.native.listenerCount('db-backup-complete')).toBe(0);
  });

  it('a failed registration removes what was registered, reports the listener down and logs', async () => {
    const t = setup();
    const logged = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    t.native.failListen('db-backup-scheduled-trigger');
    t.runner.setEnabled(true);
    await settle();
    expect(t.native.listenerCount('db-backup-complete')).toBe(0);
    expect(t.native.listenerCount('db-backup-sts-expired')).toBe(0);
    expect(t.page.health).toEqual([{ kind: 'database', healthy: false }]);
    expect(logged).toHaveBeenCalledWith('数据库定时任务监听失败', expect.any(Error));
  });

  it('listeners that arrive after the runner was disabled are removed, and health is not claimed', async () => {
    const t = setup();
    const gate = deferred<void>();
    t.native.holdListen(gate.promise);
    t.runner.setEnabled(true);
    t.runner.setEnabled(false);
    t.native.holdListen(null);
    gate.resolve();
    await settle();
    expect(t.native.listenerCount('db-backup-complete')).toBe(0);
    expect(t.page.health).toEqual([{ kind: 'database', healthy: false }]);
  });

  it('does nothing outside the desktop shell', async () => {
    const native = fakeNative();
    const { page, deps } = fakePage(native);
    new ScheduledDbBackupRunner({ deps: { ...deps, isDesktopShell: false } }).setEnabled(true);
    await settle();
    expect(native.subscribed).toEqual([]);
    expect(page.health).toEqual([]);
  });
});

describe('a scheduled run', () => {
  it('starts a copy-only full backup of the source and registers its completion', async () => {
    const t = await enabled();
    await t.trigger();
    const [start] = t.native.callsOf('start_db_backup');
    expect(start).toEqual({
      sourceId: SOURCE,
      kind: 'copy_full',
      backupName: expect.stringMatching(new RegExp(`^自动DB备份_erp_${STAMP}$`)),
      sts: STS_INPUT,
      isScheduled: true,
    });
    expect(t.retentionKinds).toEqual(['copy_full']);
    vi.setSystemTime(new Date(2026, 0, 14, 9, 40, 0));
    await t.complete(completion('db-task-1'));
    expect(t.page.registrations).toEqual([
      {
        fileName: start.backupName,
        ossKey: 'backups/devices/d1/db-task-1.dbenc',
        fileSize: 4096,
        checksumSha256: 'db-task-1',
        partsTotal: 12,
        complete: true,
        retention: retentionOf(SOURCE),
      },
    ]);
    expect(t.page.events).toEqual([
      { name: 'backup-records-changed', detail: undefined },
      {
        name: 'scheduled-backup-complete',
        detail: { backupId: 'backup-1-db-task-1', completedAt: new Date(2026, 0, 14, 9, 40, 0).toISOString() },
      },
    ]);
    expect(t.runner.isRunning(SOURCE)).toBe(false);
  });

  it('reads the progress under snake_case keys too, with defaults for missing ones', async () => {
    const t = await enabled();
    await t.trigger();
    await t.trigger(OTHER);
    await t.complete(completion('db-task-1', { progress: { total_bytes: 77, frames_total: 3 } }));
    await t.complete(completion('db-task-2', { progress: undefined }));
    expect(t.page.registrations.map((r) => [r.fileSize, r.partsTotal])).toEqual([
      [77, 3],
      [0, 1],
    ]);
  });

  it.each<[string, () => unknown, string]>([
    ['the source is listed', () => [{ id: SOURCE, database: 'a/b\\c' }], 'a_b_c'],
    ['the listing fails', () => Promise.reject('服务未启动'), '3f2a9c1e'],
    ['the source was removed', () => [{ id: OTHER, database: 'other' }], '3f2a9c1e'],
    ['its name is only control characters and blanks', () => [{ id: SOURCE, database: ' \u0001\u007f ' }], 'database'],
  ])('names the backup when %s', async (_case, listing, middle) => {
    const t = await enabled();
    t.native.commands.set('list_db_sources', listing);
    await t.trigger();
    expect(t.native.callsOf('start_db_backup')[0].backupName).toMatch(new RegExp(`^自动DB备份_${middle}_${STAMP}$`));
  });

  it('two triggers 10 s apart start one backup; 31 s later, while the run goes on, also none', async () => {
    const t = await enabled();
    t.native.commands.set('get_runtime_health', () => ({ tasks: [{ id: 'db-task-1', kind: 'database' }] }));
    await t.trigger();
    t.later(10_000);
    await t.trigger();
    t.later(21_000);
    await t.trigger();
    expect(t.native.callsOf('start_db_backup')).toHaveLength(1);
    await t.trigger(OTHER);
    expect(t.native.callsOf('start_db_backup')).toHaveLength(2);
  });

  it('a failed start gives a backup_failed report and an error, and frees the source', async () => {
    const t = await enabled();
    t.native.commands.set('start_db_backup', () => Promise.reject('备份名称过长'));
    await t.trigger();
    expect(t.page.reports).toEqual([{ code: 'backup_failed', group: retentionOf(SOURCE).group }]);
    expect(t.page.errors()).toEqual(['备份名称过长']);
    expect(t.runner.isRunning(SOURCE)).toBe(false);
    // The native side announced its own refusal.
    expect(t.page.alerts).toEqual([]);
  });

  it('credentials that cannot be fetched are raised as a failed scheduled run', async () => {
    const t = await enabled();
    t.control.getSts = () => Promise.reject(new Error('无法连接服务器，请检查网络连接后重试'));
    await t.trigger();
    expect(t.native.callsOf('start_db_backup')).toEqual([]);
    expect(t.page.errors()).toEqual(['无法连接服务器，请检查网络连接后重试']);
    expect(t.page.alerts).toEqual([{ error: '无法连接服务器，请检查网络连接后重试', taskId: '' }]);
    expect(t.runner.isRunning(SOURCE)).toBe(false);
  });

  it.each([
    ['its error', 'SQL Server 连接中断', 'SQL Server 连接中断'],
    ['the default text', undefined, '自动数据库备份失败'],
  ])('a failed run is reported with %s and no failure report', async (_case, error, message) => {
    const t = await enabled();
    await t.trigger();
    await t.complete({ taskId: 'db-task-1', success: false, error });
    expect(t.page.errors()).toEqual([message]);
    expect(t.page.reports).toEqual([]);
    expect(t.page.registrations).toEqual([]);
    expect(t.runner.isRunning(SOURCE)).toBe(false);
  });

  it.each<[string, (t: ReturnType<typeof setup>) => void, Record<string, unknown>, string]>([
    ['no ossKey comes back', () => undefined, { ossKey: undefined }, MISSING_OSS_KEY_MESSAGE],
    ['there is no local storage', (t) => (t.control.storage = null), {}, NO_STORAGE_MESSAGE],
    [
      'the queue cannot register it now',
      (t) => (t.control.register = () => Promise.reject(new Error('服务暂不可用'))),
      {},
      '数据库备份已上传，记录将在网络恢复后重试：服务暂不可用',
    ],
  ])('a successful run is reported as a registration failure when %s', async (_case, arrange, fields, message) => {
    const t = await enabled();
    await t.trigger();
    arrange(t);
    await t.complete(completion('db-task-1', fields));
    expect(t.page.errors()).toEqual([message]);
    expect(t.page.reports).toEqual([{ code: 'registration_failed', group: retentionOf(SOURCE).group }]);
    expect(t.page.eventNames()).not.toContain('scheduled-backup-complete');
  });
});

describe('events around the start answer', () => {
  async function pendingStart() {
    const t = await enabled();
    const answer = deferred<{ taskId: string }>();
    t.native.commands.set('start_db_backup', () => answer.promise);
    await t.trigger();
    return { ...t, answer };
  }

  it('a completion that overtakes the start answer is registered once the answer arrives, and once only', async () => {
    const t = await pendingStart();
    await t.complete(completion('db-task-7'));
    expect(t.page.registrations).toEqual([]);
    t.answer.resolve({ taskId: 'db-task-7' });
    await settle();
    await t.complete(completion('db-task-7'));
    expect(t.page.registrations.map((r) => r.checksumSha256)).toEqual(['db-task-7']);
  });

  it('the same completion delivered twice is registered once', async () => {
    const t = await enabled();
    await t.trigger();
    await t.complete(completion('db-task-1'));
    await t.complete(completion('db-task-1'));
    expect(t.page.registrations).toHaveLength(1);
  });

  it('an expiry that overtakes the start answer leads to one resume once the answer arrives', async () => {
    const t = await pendingStart();
    t.native.emit('db-backup-sts-expired', { taskId: 'db-task-7' });
    await settle();
    expect(t.native.callsOf('resume_db_backup')).toEqual([]);
    t.answer.resolve({ taskId: 'db-task-7' });
    await settle();
    expect(t.native.callsOf('resume_db_backup')).toEqual([{ taskId: 'db-task-7', sts: STS_INPUT }]);
  });

  it('completions of runs this runner did not start are left alone', async () => {
    const t = await enabled();
    await t.complete(completion('manual-task'));
    expect(t.page.events).toEqual([]);
  });
});

describe('credential expiry', () => {
  it('resumes the task with fresh credentials', async () => {
    const t = await enabled();
    await t.trigger();
    t.native.emit('db-backup-sts-expired', { taskId: 'db-task-1' });
    await settle();
    expect(t.native.callsOf('resume_db_backup')).toEqual([{ taskId: 'db-task-1', sts: STS_INPUT }]);
    expect(t.runner.isRunning(SOURCE)).toBe(true);
  });

  it('a failed refresh frees the source, so the next trigger starts a new run', async () => {
    const t = await enabled();
    await t.trigger();
    t.control.getSts = () => Promise.reject(new Error('暂时无法核实云端容量，上传已暂停；请稍后重试'));
    t.native.emit('db-backup-sts-expired', { taskId: 'db-task-1' });
    await settle();
    expect(t.page.reports).toEqual([{ code: 'backup_failed', group: retentionOf(SOURCE).group }]);
    expect(t.page.errors()).toEqual(['暂时无法核实云端容量，上传已暂停；请稍后重试']);
    expect(t.page.alerts).toEqual([{ error: '暂时无法核实云端容量，上传已暂停；请稍后重试', taskId: 'db-task-1' }]);
    expect(t.runner.isRunning(SOURCE)).toBe(false);
    t.control.getSts = () => Promise.resolve(CREDENTIALS);
    t.later(31_000);
    await t.trigger();
    expect(t.native.callsOf('start_db_backup')).toHaveLength(2);
  });
});

describe('a run whose completion was lost', () => {
  async function lostRun(tasks: () => unknown) {
    const t = await enabled();
    t.native.commands.set('get_runtime_health', tasks);
    await t.trigger();
    // Signed out while the run went on natively; its completion was not heard.
    t.runner.setEnabled(false);
    t.runner.setEnabled(true);
    await settle();
    t.later(31_000);
    return t;
  }

  it('is released once the native side no longer lists its task', async () => {
    const t = await lostRun(() => ({ tasks: [{ id: 'task-x', kind: 'files' }] }));
    await t.trigger();
    expect(t.native.callsOf('start_db_backup')).toHaveLength(2);
    expect(t.runner.isRunning(SOURCE)).toBe(true);
  });

  it.each([
    ['its task is still listed', () => ({ tasks: [{ id: 'db-task-1', kind: 'database', status: 'uploading' }] })],
    ['the health cannot be read', () => Promise.reject('native busy')],
  ])('is kept when %s', async (_case, tasks) => {
    const t = await lostRun(tasks);
    await t.trigger();
    expect(t.native.callsOf('start_db_backup')).toHaveLength(1);
  });

  it('is not released while its start still waits for SQL Server', async () => {
    const t = await enabled();
    t.native.commands.set('start_db_backup', () => new Promise(() => undefined));
    await t.trigger();
    t.later(31_000);
    await t.trigger();
    expect(t.native.callsOf('get_runtime_health')).toEqual([]);
    expect(t.native.callsOf('start_db_backup')).toHaveLength(1);
  });

  it('a late completion of a released run is still registered and leaves the new run running', async () => {
    const t = await lostRun(() => ({ tasks: [] }));
    await t.trigger();
    await t.complete(completion('db-task-1'));
    expect(t.page.registrations.map((r) => r.checksumSha256)).toEqual(['db-task-1']);
    expect(t.runner.isRunning(SOURCE)).toBe(true);
  });
});
