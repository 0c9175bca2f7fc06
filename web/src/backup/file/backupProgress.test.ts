import { describe, expect, it } from 'vitest';
import {
  hasUploadedSomething,
  normalizeBackupProgress,
  recordedFileCount,
  SERVICE_UNREACHABLE_RETRYING,
  UPLOAD_FAILING_RETRYING,
  uploadTrouble,
} from './backupProgress';

describe('normalizeBackupProgress', () => {
  it('reads the native snake_case payload', () => {
    expect(
      normalizeBackupProgress({
        task_id: 't1',
        files_total: 5,
        files_completed: 2,
        current_file: 'a/b.txt',
        current_file_progress: 40,
        overall_progress: 42.5,
        uploaded_bytes: 200,
        completed_bytes: 150,
        total_bytes: 500,
        parts_total: 9,
        status: 'completed',
        attempt_error: '初始化分片上传失败: HTTP request failed: Could not connect',
        service_unreachable: true,
      }),
    ).toEqual({
      taskId: 't1',
      filesTotal: 5,
      filesCompleted: 2,
      currentFile: 'a/b.txt',
      currentFileProgress: 40,
      overallProgress: 42.5,
      uploadedBytes: 200,
      completedBytes: 150,
      totalBytes: 500,
      partsTotal: 9,
      status: 'completed',
      attemptError: '初始化分片上传失败: HTTP request failed: Could not connect',
      serviceUnreachable: true,
    });
  });

  it('prefers camelCase, falls back to snake_case, then to the defaults', () => {
    expect(normalizeBackupProgress({ taskId: 'camel', task_id: 'snake', uploaded_bytes: 7, totalBytes: 'x' })).toEqual({
      taskId: 'camel',
      filesTotal: 0,
      filesCompleted: 0,
      currentFile: '',
      currentFileProgress: 0,
      overallProgress: 0,
      uploadedBytes: 7,
      // A payload without it: as many as were uploaded.
      completedBytes: 7,
      totalBytes: 0,
      partsTotal: 0,
      status: 'uploading',
      attemptError: '',
      serviceUnreachable: false,
    });
  });

  it.each([null, undefined, 'text', 3, []])('gives no progress for %j', (payload) => {
    expect(normalizeBackupProgress(payload)).toBeNull();
  });

  // Parts of a file never completed are nothing a record could hold.
  it.each([
    [{ files_completed: 1 }, true],
    [{ uploaded_bytes: 1 }, false],
    [{ files_total: 4 }, false],
  ])('%j shows an upload: %s', (payload, expected) => {
    expect(hasUploadedSomething(normalizeBackupProgress(payload)!)).toBe(expected);
  });

  it.each([
    [{ files_total: 324, files_completed: 52, parts_total: 238 }, true, 324],
    [{ files_total: 324, files_completed: 52, parts_total: 238 }, false, 52],
    [{ files_total: 0, files_completed: 0 }, true, 1],
  ])('a record of %j (complete %s) holds %i files', (payload, complete, files) => {
    expect(recordedFileCount(normalizeBackupProgress(payload)!, complete)).toBe(files);
  });

  it.each([
    [{}, null],
    [{ attempt_error: '', service_unreachable: true }, null],
    [{ attempt_error: '分片 1 上传失败: OSS returned status 500: busy' }, UPLOAD_FAILING_RETRYING],
    [{ attempt_error: '初始化分片上传失败: HTTP request failed: x', service_unreachable: true }, SERVICE_UNREACHABLE_RETRYING],
  ])('%j tells of failing uploads: %s', (payload, expected) => {
    expect(uploadTrouble(normalizeBackupProgress(payload))).toBe(expected);
  });
});
