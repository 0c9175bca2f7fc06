import { describe, expect, it } from 'vitest';
import {
  dbRegistrationInput,
  NO_TASK_ID_MESSAGE,
  normalizeDbCompletion,
  normalizeDbProgress,
  renewDbBackupCredentials,
  startDbBackupTask,
} from './dbBackupTasks';
import { CREDENTIALS, fakeNative, STS_INPUT } from '../../test/scheduledRunnerFakes';

const RETENTION = { installationId: 'i'.repeat(64), group: `db-copy-full:${'a'.repeat(64)}` };

describe('database event payloads', () => {
  it.each([
    [
      'camelCase',
      { taskId: 't', backupName: 'n', framesTotal: 4, framesDone: 2, overallProgress: 50.5, uploadedBytes: 10, totalBytes: 20, status: 'completed' },
    ],
    [
      'snake_case',
      { task_id: 't', backup_name: 'n', frames_total: 4, frames_done: 2, overall_progress: 50.5, uploaded_bytes: 10, total_bytes: 20, status: 'completed' },
    ],
  ])('progress is read under %s keys', (_form, payload) => {
    expect(normalizeDbProgress(payload)).toEqual({
      taskId: 't',
      backupName: 'n',
      framesTotal: 4,
      framesDone: 2,
      overallProgress: 50.5,
      uploadedBytes: 10,
      totalBytes: 20,
      status: 'completed',
    });
  });

  it('missing progress keys take their defaults; no record is no progress', () => {
    expect(normalizeDbProgress({ framesTotal: 'x' })).toEqual({
      taskId: '',
      backupName: '',
      framesTotal: 0,
      framesDone: 0,
      overallProgress: 0,
      uploadedBytes: 0,
      totalBytes: 0,
      status: 'uploading',
    });
    expect(normalizeDbProgress(undefined)).toBeNull();
  });

  it('a completion carries its progress record, and an empty error is none', () => {
    expect(normalizeDbCompletion({ taskId: 't', success: false, error: '', progress: { total_bytes: 5 } })).toMatchObject({
      taskId: 't',
      success: false,
      error: null,
      ossKey: '',
      progress: { totalBytes: 5 },
    });
    expect(normalizeDbCompletion({ taskId: 't', success: 'yes' })?.success).toBe(false);
  });
});

describe('native tasks', () => {
  it('a manual start sends no isScheduled; a scheduled one sends it', async () => {
    const native = fakeNative();
    native.commands.set('start_db_backup', () => ({ taskId: 'db-1' }));
    await startDbBackupTask(native.invoke, { sourceId: 's', kind: 'copy_full', backupName: 'b', sts: STS_INPUT });
    await startDbBackupTask(native.invoke, { sourceId: 's', kind: 'copy_full', backupName: 'b', sts: STS_INPUT, isScheduled: true });
    expect(native.callsOf('start_db_backup')).toEqual([
      { sourceId: 's', kind: 'copy_full', backupName: 'b', sts: STS_INPUT },
      { sourceId: 's', kind: 'copy_full', backupName: 'b', sts: STS_INPUT, isScheduled: true },
    ]);
  });

  it('a start that names no task fails: none of its events could be told apart', async () => {
    const native = fakeNative();
    native.commands.set('start_db_backup', () => ({}));
    await expect(
      startDbBackupTask(native.invoke, { sourceId: 's', kind: 'copy_full', backupName: 'b', sts: STS_INPUT }),
    ).rejects.toThrow(NO_TASK_ID_MESSAGE);
  });

  it('renewal asks with the write check and resumes the task with the new credentials', async () => {
    const native = fakeNative();
    native.commands.set('resume_db_backup', () => ({}));
    const asked: boolean[] = [];
    const renewed = await renewDbBackupCredentials(
      { invoke: native.invoke, getSts: async (requireWrite) => (asked.push(requireWrite), CREDENTIALS) },
      'db-1',
    );
    expect(asked).toEqual([true]);
    expect(native.callsOf('resume_db_backup')).toEqual([{ taskId: 'db-1', sts: STS_INPUT }]);
    expect(renewed).toEqual({ sts: STS_INPUT, prefix: 'backups/devices/d1' });
  });
});

describe('registration item of a finished database backup', () => {
  it.each([
    ['with its progress', { totalBytes: 4096, framesTotal: 12 }, 4096, 12],
    ['with no frames', { totalBytes: 7, framesTotal: 0 }, 7, 1],
    ['without progress', null, 0, 1],
  ])('%s', (_case, figures, fileSize, partsTotal) => {
    const progress = figures && { ...normalizeDbProgress({})!, ...figures };
    expect(
      dbRegistrationInput({ taskId: 'db-1', backupName: 'erp_备份_x', ossKey: 'k.dbenc', progress, retention: RETENTION }),
    ).toEqual({
      fileName: 'erp_备份_x',
      ossKey: 'k.dbenc',
      fileSize,
      checksumSha256: 'db-1',
      partsTotal,
      complete: true,
      retention: RETENTION,
    });
  });

  it('leaves the retention out when none is known', () => {
    expect(dbRegistrationInput({ taskId: 't', backupName: 'n', ossKey: 'k', progress: null })).not.toHaveProperty('retention');
  });
});
