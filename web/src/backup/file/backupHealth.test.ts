import { describe, expect, it } from 'vitest';
import { backupAlert, LAST_BACKUP_FAILED, RECORD_WAITING } from './backupHealth';
import { normalizeBackupProgress, SERVICE_UNREACHABLE_RETRYING, UPLOAD_FAILING_RETRYING } from '../shared/backupProgress';
import { INITIAL_BACKUP_STATE, type ManualBackupState } from './fileBackupController';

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
