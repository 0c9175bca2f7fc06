import { describe, expect, it } from 'vitest';
import { normalizeDownloadProgress, progressLine, wholePercent } from './downloadProgress';

describe('download progress', () => {
  it('reads the native snake_case payload, camelCase first, with defaults', () => {
    const native = {
      task_id: 't1',
      files_total: 3,
      files_completed: 1,
      current_file: 'sub/a.txt',
      current_file_progress: 0,
      overall_progress: 33.333333333333336,
      completed_bytes: 10,
      total_bytes: 30,
      status: 'downloading',
    };
    expect(normalizeDownloadProgress({ ...native, filesCompleted: 2 })).toEqual({
      taskId: 't1',
      filesTotal: 3,
      filesCompleted: 2,
      currentFile: 'sub/a.txt',
      currentFileProgress: 0,
      overallProgress: 33.333333333333336,
      completedBytes: 10,
      totalBytes: 30,
      status: 'downloading',
    });
    expect(normalizeDownloadProgress({ files_total: '3' })).toMatchObject({ taskId: '', filesTotal: 0, status: 'downloading' });
    expect(normalizeDownloadProgress(null)).toBeNull();
    expect(normalizeDownloadProgress([1])).toBeNull();
  });

  it.each([
    [0, 0],
    [33.333333333333336, 33],
    [66.5, 67],
    [99.6, 100],
    [150, 100],
    [-3, 0],
    [Number.NaN, 0],
  ])('shows %d as the whole percent %d', (value, percent) => {
    expect(wholePercent(value)).toBe(percent);
  });

  it('names the current file and the files done', () => {
    const progress = normalizeDownloadProgress({ current_file: '备份_x/a.txt', files_completed: 1, files_total: 4 });
    expect(progressLine(progress!)).toBe('正在下载 备份_x/a.txt (1/4)');
  });
});
