import { describe, expect, it } from 'vitest';
import { backupAlert, LAST_BACKUP_FAILED, RECORD_WAITING, scheduledRunStatus } from './backupHealth';
import { normalizeBackupProgress, SERVICE_UNREACHABLE_RETRYING, UPLOAD_FAILING_RETRYING } from './backupProgress';
import { INITIAL_BACKUP_STATE, type ManualBackupState } from './fileBackupController';
import type { ScheduledRunEnd } from './scheduledFileBackupRunner';

function state(fields: Partial<ManualBackupState>, progress: Record<string, unknown> | null = null): ManualBackupState {
  return { ...INITIAL_BACKUP_STATE, ...fields, progress: normalizeBackupProgress(progress) };
}

describe('backupAlert', () => {
  it.each([
    ['nothing ran', state({}), null],
    ['a run going well', state({ isRunning: true }, { files_total: 3 }), null],
    [
      'a run whose attempts get no answer',
      state({ isRunning: true }, { attempt_error: '初始化分片上传失败: HTTP request failed: x', service_unreachable: true }),
      SERVICE_UNREACHABLE_RETRYING,
    ],
    ['a run whose attempts are refused', state({ isRunning: true }, { attempt_error: '分片 1 上传失败: busy' }), UPLOAD_FAILING_RETRYING],
    ['a run renewing its credentials', state({ isRunning: true, error: 'STS 刷新失败，正在重试（1/3）' }), UPLOAD_FAILING_RETRYING],
    ['a run that failed', state({ error: '无法连接备份服务或存储服务，备份已中止' }), LAST_BACKUP_FAILED],
    ['a run that went up, its record not written', state({ error: '备份已上传，但服务端记录写入失败：x' }), RECORD_WAITING],
    ['a cancel', state({ error: '备份已取消（已上传 2/9 个文件）' }), null],
    [
      'a cancel, its record not written',
      state({ error: '备份已取消（已上传 2/9 个文件）；已上传的 2 个文件的备份记录未能写入服务端，将自动重试：x' }),
      RECORD_WAITING,
    ],
  ])('%s: %s', (_case, given, expected) => {
    expect(backupAlert(given)).toBe(expected);
  });
});

describe('backupAlert after a scheduled run', () => {
  const MISSING = '扫描文件失败: 路径不存在或不可访问: /media/usb/docs';
  const unstartable: ScheduledRunEnd = { error: MISSING, recordWaiting: false };
  const failed: ScheduledRunEnd = { error: '部分文件上传失败（已完成 2/5 个文件）', recordWaiting: false };
  const wentThrough: ScheduledRunEnd = { error: null, recordWaiting: false };
  const idle = state({ generation: 3 });
  const manualRunning = state({ generation: 3, isRunning: true, backupName: '手动备份_x' }, { files_total: 3 });

  it.each<[string, ManualBackupState, ScheduledRunEnd, ManualBackupState, string | null]>([
    ['one that could not start', idle, unstartable, idle, LAST_BACKUP_FAILED],
    ['one that failed', idle, failed, idle, LAST_BACKUP_FAILED],
    ['one that failed, its record not written', idle, { ...failed, recordWaiting: true }, idle, LAST_BACKUP_FAILED],
    ['one that went up, its record not written', idle, { error: null, recordWaiting: true }, idle, RECORD_WAITING],
    ['a cancel', idle, { error: '备份已取消', recordWaiting: false }, idle, null],
    ['a cancel, its record not written', idle, { error: '备份已取消', recordWaiting: true }, idle, RECORD_WAITING],
    ['a success after a failed manual run', state({ generation: 3, error: MISSING }), wentThrough, state({ generation: 3, error: MISSING }), null],
    ['a failure whose message was closed', idle, unstartable, state({ generation: 3 }), LAST_BACKUP_FAILED],
    [
      'a failure, then an automatic retry going well',
      idle,
      unstartable,
      state({ generation: 3, isRunning: true }, { files_total: 1 }),
      LAST_BACKUP_FAILED,
    ],
    [
      'a failure, then an automatic retry whose attempts are refused',
      idle,
      unstartable,
      state({ generation: 3, isRunning: true }, { attempt_error: '分片 1 上传失败: busy' }),
      UPLOAD_FAILING_RETRYING,
    ],
    [
      'a failure, then a manual run going well',
      idle,
      unstartable,
      state({ generation: 4, isRunning: true, backupName: '手动备份_x' }, { files_total: 3 }),
      null,
    ],
    ['a failure, then a manual run that went through', idle, unstartable, state({ generation: 4 }), null],
    ['a success, then a manual run that failed', idle, wentThrough, state({ generation: 4, error: MISSING }), LAST_BACKUP_FAILED],
    ['a failure during a manual run that went through', manualRunning, unstartable, state({ generation: 3 }), null],
    [
      'a success during a manual run that failed',
      manualRunning,
      wentThrough,
      state({ generation: 3, error: '无法连接备份服务或存储服务，备份已中止' }),
      LAST_BACKUP_FAILED,
    ],
  ])('%s', (_case, manualThen, end, manualNow, expected) => {
    expect(backupAlert(manualNow, scheduledRunStatus(end, manualThen))).toBe(expected);
  });
});
