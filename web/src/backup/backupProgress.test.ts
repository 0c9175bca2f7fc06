import { describe, expect, it } from 'vitest';
import { hasUploadedSomething, normalizeBackupProgress } from './backupProgress';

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
        total_bytes: 500,
        parts_total: 9,
        status: 'completed',
      }),
    ).toEqual({
      taskId: 't1',
      filesTotal: 5,
      filesCompleted: 2,
      currentFile: 'a/b.txt',
      currentFileProgress: 40,
      overallProgress: 42.5,
      uploadedBytes: 200,
      totalBytes: 500,
      partsTotal: 9,
      status: 'completed',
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
      totalBytes: 0,
      partsTotal: 0,
      status: 'uploading',
    });
  });

  it.each([null, undefined, 'text', 3, []])('gives no progress for %j', (payload) => {
    expect(normalizeBackupProgress(payload)).toBeNull();
  });

  it.each([
    [{ files_completed: 1 }, true],
    [{ uploaded_bytes: 1 }, true],
    [{ files_total: 4 }, false],
  ])('%j shows an upload: %s', (payload, expected) => {
    expect(hasUploadedSomething(normalizeBackupProgress(payload)!)).toBe(expected);
  });
});
