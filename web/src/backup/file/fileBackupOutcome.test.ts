import { describe, expect, it } from 'vitest';
import { BACKUP_CANCELLED_TEXT, cancelledMessage, fileBackupRegistration } from './fileBackupOutcome';
import { CREDENTIALS, progressView as view } from '../../test/scheduledRunnerFakes';

const RETENTION = Object.freeze({ installationId: 'i'.repeat(64), group: `files:${'a'.repeat(64)}` });
const NAME = '备份_20260114-093005-000-1f3a9c2e';
const OSS_KEY = `${CREDENTIALS.prefix}/${NAME}/`;

describe('cancelledMessage', () => {
  it('says how far the run got, when known', () => {
    expect(cancelledMessage(null)).toBe(BACKUP_CANCELLED_TEXT);
    expect(cancelledMessage(view({ filesCompleted: 3 }))).toBe('备份已取消（已上传 3/10 个文件）');
  });
});

describe('fileBackupRegistration', () => {
  it.each([
    { success: true, fileSize: 1000, complete: true, partsTotal: 10 },
    { success: false, fileSize: 300, complete: false, partsTotal: 3 },
  ])('success $success: size $fileSize, complete $complete', ({ success, fileSize, complete, partsTotal }) => {
    const input = fileBackupRegistration(
      { backupName: NAME, ossKey: OSS_KEY, taskId: 'task-1', retention: RETENTION },
      view({ filesCompleted: 3, uploadedBytes: 300 }),
      success,
    );
    expect(input).toEqual({
      fileName: NAME,
      ossKey: OSS_KEY,
      fileSize,
      checksumSha256: 'task-1',
      partsTotal,
      complete,
      retention: RETENTION,
    });
  });

  it('counts a progress without files as one file and leaves out a missing tag', () => {
    const backup = { backupName: NAME, ossKey: OSS_KEY, taskId: 't', retention: null };
    const input = fileBackupRegistration(backup, view({ filesTotal: 0, partsTotal: 0 }), true);
    expect(input.partsTotal).toBe(1);
    expect(input).not.toHaveProperty('retention');
  });
});
