import { beforeEach, describe, expect, it, vi } from 'vitest';
import { chooseFolder } from '../desktop/folderChoice';
import { DEFAULT_STORAGE_PATH_KEY } from '../lib/storageKeys';
import { chooseSaveFolder } from './saveFolder';

vi.mock('../desktop/folderChoice', () => ({ chooseFolder: vi.fn() }));

const picker = vi.mocked(chooseFolder);

describe('the save folder', () => {
  beforeEach(() => {
    localStorage.clear();
    picker.mockReset();
  });

  it.each([
    ['D:\\下载', null, 'D:\\下载', false],
    ['  D:\\下载 ', null, 'D:\\下载', false],
    [null, 'E:\\picked', 'E:\\picked', true],
    ['   ', 'E:\\picked', 'E:\\picked', true],
    [null, null, null, true],
    [null, '  ', null, true],
  ])('stored %j, picked %j: %j', async (stored, picked, folder, asked) => {
    if (stored !== null) localStorage.setItem(DEFAULT_STORAGE_PATH_KEY, stored);
    picker.mockResolvedValue(picked);
    await expect(chooseSaveFolder()).resolves.toBe(folder);
    expect(picker.mock.calls).toEqual(asked ? [['选择保存位置', '输入保存目录路径：']] : []);
  });
});
