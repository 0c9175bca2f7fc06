import { describe, expect, it } from 'vitest';
import { scanFailureNames } from './scanFailure';

describe('scanFailureNames', () => {
  it.each([
    ['扫描文件失败: 路径不存在或不可访问: /home/u/移动硬盘资料', '/home/u/移动硬盘资料', true],
    ['扫描文件失败: 无法读取文件夹（没有访问权限）: /home/u/a/secret', '/home/u/a', true],
    ['扫描文件失败: 路径不存在或不可访问: D:\\资料\\照片', 'D:\\资料', true],
    // Another folder whose name starts the same.
    ['扫描文件失败: 路径不存在或不可访问: /home/u/ab', '/home/u/a', false],
    // Not a scan failure, though it names the folder.
    ['1 个文件上传失败：/home/u/a/x.txt（busy）', '/home/u/a', false],
    [null, '/home/u/a', false],
  ])('%s, of %s: %s', (message, folder, names) => {
    expect(scanFailureNames(message, folder)).toBe(names);
  });
});
