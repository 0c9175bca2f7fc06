import { describe, expect, it } from 'vitest';
import { DbBackupRun, MAX_FOREIGN_COMPLETIONS } from './dbBackupRun';
import type { DbBackupCompletion } from './dbBackupTasks';
import { deferred, fakeNative, settle, STS_INPUT } from '../../test/scheduledRunnerFakes';

function setup() {
  const native = fakeNative();
  const answer = { next: deferred<{ taskId: string }>() };
  native.commands.set('start_db_backup', () => answer.next.promise);
  native.commands.set('resume_db_backup', (args) => ({ taskId: args.taskId }));
  native.commands.set('cancel_db_backup', () => Promise.reject('备份任务不存在'));
  const completed: DbBackupCompletion[] = [];
  const run = new DbBackupRun(
    { isDesktopShell: true, invoke: native.invoke, listen: native.listen },
    { onComplete: (c) => completed.push(c) },
  );
  const start = () => run.startBackup('s1', 'copy_full', 'erp_备份_x', STS_INPUT).catch((e: unknown) => e);
  const answerWith = async (taskId: string) => {
    answer.next.resolve({ taskId });
    await settle();
  };
  const emit = (event: string, payload: unknown) => native.emit(event, payload);
  return { native, run, completed, start, answerWith, answer, emit };
}

const progress = (taskId: string, overallProgress: number) => ({ taskId, overallProgress, framesTotal: 4, totalBytes: 100 });

describe('a manual database run', () => {
  it('prepares without task id, then follows only its own task', async () => {
    const t = setup();
    void t.start();
    await settle();
    expect(t.run.getState()).toEqual({ taskId: null, progress: null, isRunning: true, error: null, lastResult: null, cancelling: false });
    expect(t.native.callsOf('start_db_backup')).toEqual([{ sourceId: 's1', kind: 'copy_full', backupName: 'erp_备份_x', sts: STS_INPUT }]);
    await t.answerWith('db-1');
    t.emit('db-backup-progress', progress('sched-1', 90));
    t.emit('db-backup-progress', { task_id: 'db-1', overall_progress: 25 });
    expect(t.run.getState()).toMatchObject({ taskId: 'db-1', progress: { taskId: 'db-1', overallProgress: 25 } });
  });

  it('a completion that overtakes the start answer is applied when the answer names it', async () => {
    const t = setup();
    void t.start();
    await settle();
    t.emit('db-backup-complete', { taskId: 'db-1', success: true, ossKey: 'k.dbenc', progress: progress('db-1', 100) });
    expect(t.completed).toEqual([]);
    await t.answerWith('db-1');
    expect(t.completed.map((c) => c.taskId)).toEqual(['db-1']);
    expect(t.run.getState()).toMatchObject({ isRunning: false, lastResult: { ossKey: 'k.dbenc' }, progress: { overallProgress: 100 } });
  });

  it('completions of other tasks never end the run, and only the newest 32 are kept', async () => {
    const t = setup();
    void t.start();
    await settle();
    for (let i = 0; i <= MAX_FOREIGN_COMPLETIONS; i += 1) t.emit('db-backup-complete', { taskId: `other-${i}`, success: true });
    expect(t.run.getState().isRunning).toBe(true);
    // The oldest was dropped: a start answering with its id finds nothing held.
    await t.answerWith('other-0');
    expect(t.completed).toEqual([]);
    expect(t.run.getState().isRunning).toBe(true);
  });

  it.each([
    ['its error', { error: '备份已取消' }, '备份已取消'],
    ['the default text', {}, '数据库备份失败'],
  ])('a failed completion shows %s and keeps the last progress', async (_case, fields, error) => {
    const t = setup();
    void t.start();
    await t.answerWith('db-1');
    t.emit('db-backup-progress', progress('db-1', 40));
    t.emit('db-backup-complete', { taskId: 'db-1', success: false, ...fields });
    expect(t.run.getState()).toMatchObject({ isRunning: false, error, progress: { overallProgress: 40 } });
  });

  it('a start that fails ends at once with its text and passes the failure on', async () => {
    const t = setup();
    const started = t.start();
    await settle();
    t.answer.next.reject('数据源不存在');
    expect(await started).toBe('数据源不存在');
    expect(t.run.getState()).toMatchObject({ isRunning: false, error: '数据源不存在', taskId: null });
  });

  it('a cancel while SQL Server writes the file shows at once and goes out the moment the start answers', async () => {
    const t = setup();
    void t.start();
    await settle();
    await t.run.cancelBackup();
    expect(t.run.getState()).toMatchObject({ isRunning: true, cancelling: true });
    expect(t.native.callsOf('cancel_db_backup')).toEqual([]);
    await t.answerWith('db-1');
    expect(t.native.callsOf('cancel_db_backup')).toEqual([{ taskId: 'db-1' }]);
    // Pressed again while it takes effect: asked once only, and a refusal is ignored.
    await t.run.cancelBackup();
    expect(t.native.callsOf('cancel_db_backup')).toHaveLength(1);
    t.emit('db-backup-complete', { taskId: 'db-1', success: false, error: '备份已取消' });
    expect(t.run.getState()).toMatchObject({ isRunning: false, cancelling: false, error: '备份已取消' });
  });

  it('a cancel in the next run waits for that run\'s task, not the one before', async () => {
    const t = setup();
    void t.start();
    await settle();
    await t.answerWith('db-1');
    t.emit('db-backup-complete', { taskId: 'db-1', success: false, error: 'SQL Server 连接中断' });
    t.answer.next = deferred();
    void t.start();
    await settle();
    await t.run.cancelBackup();
    expect(t.native.callsOf('cancel_db_backup')).toEqual([]);
    await t.answerWith('db-2');
    expect(t.native.callsOf('cancel_db_backup')).toEqual([{ taskId: 'db-2' }]);
  });

  it('a cancel pressed while the credentials are fetched stops the start before it is sent', async () => {
    const t = setup();
    await t.run.cancelBackup();
    expect(t.run.getState().cancelling).toBe(false); // nothing under way, nothing to cancel
    await t.run.cancelBackup(true);
    expect(t.run.getState().cancelling).toBe(true);
    expect(t.run.takeCancelBeforeStart()).toBe(true);
    expect(t.run.getState()).toMatchObject({ isRunning: false, cancelling: false, error: '备份已取消' });
    // Taken once: the next start is not cancelled, and a failed start forgets a wanted cancel.
    expect(t.run.takeCancelBeforeStart()).toBe(false);
    void t.start();
    await settle();
    await t.run.cancelBackup();
    t.answer.next.reject('数据库备份失败: x');
    await settle();
    expect(t.run.getState()).toMatchObject({ isRunning: false, cancelling: false });
    t.answer.next = deferred();
    void t.start();
    await settle();
    await t.answerWith('db-2');
    expect(t.native.callsOf('cancel_db_backup')).toEqual([]);
  });

  it('a resume keeps the progress shown and listens with one set of listeners', async () => {
    const t = setup();
    void t.start();
    await t.answerWith('db-1');
    t.emit('db-backup-progress', progress('db-1', 60));
    await t.run.resumeBackup('db-1', STS_INPUT);
    expect(t.run.getState()).toMatchObject({ taskId: 'db-1', isRunning: true, progress: { overallProgress: 60 } });
    expect(t.native.listenerCount('db-backup-progress')).toBe(1);
    expect(t.native.listenerCount('db-backup-complete')).toBe(1);
  });

  it('reset clears everything; a start answer that comes after it changes nothing', async () => {
    const t = setup();
    void t.start();
    await settle();
    t.run.reset();
    await t.answerWith('db-1');
    expect(t.run.getState()).toEqual({ taskId: null, progress: null, isRunning: false, error: null, lastResult: null, cancelling: false });
  });

  it('outside the desktop shell sets no listener', async () => {
    const native = fakeNative();
    native.commands.set('start_db_backup', () => ({ taskId: 'db-1' }));
    const run = new DbBackupRun({ isDesktopShell: false, invoke: native.invoke, listen: native.listen });
    await run.startBackup('s1', 'copy_full', 'n', STS_INPUT);
    expect(native.subscribed).toEqual([]);
  });

  it('a failed listen fails the start before anything is started', async () => {
    const t = setup();
    t.native.failListen('db-backup-complete');
    await t.start();
    expect(t.native.callsOf('start_db_backup')).toEqual([]);
    expect(t.native.listenerCount('db-backup-progress')).toBe(0);
    expect(t.run.getState()).toMatchObject({ isRunning: false, error: 'listen db-backup-complete refused' });
  });
});
