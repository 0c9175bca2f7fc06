import { describe, expect, it } from 'vitest';
import { briefFailedFiles, shortenPathMiddle } from './failedFilesBrief';

const DEEP = `${'很深的文件夹名称'.repeat(6)}/${'另一层'.repeat(8)}/报表.xlsx`;

describe('briefFailedFiles', () => {
  it('cuts each path in its middle and keeps its file name and every reason', () => {
    const text = `2 个文件上传失败：${DEEP}（文件路径过长：请缩短）；a.txt（读取文件失败: 拒绝访问）`;
    const brief = briefFailedFiles(text);
    expect(brief).toMatch(/^2 个文件上传失败：很深的文件夹名称.*…\/报表\.xlsx（文件路径过长：请缩短）；a\.txt（读取文件失败: 拒绝访问）$/);
    expect([...brief.split('（')[0]].length).toBeLessThanOrEqual('2 个文件上传失败：'.length + 36);
  });

  it.each([
    ['another message', '扫描文件失败: 路径不存在或不可访问: /a'],
    ['short paths', '1 个文件上传失败：docs/a.txt（busy）'],
    ['the count of the rest', `9 个文件上传失败：a（x）；另有 1 个文件`],
  ])('leaves %s as they are', (_, text) => {
    expect(briefFailedFiles(text)).toBe(text);
  });

  it('cuts a name longer than the room in its middle, by characters', () => {
    const name = `${'名'.repeat(30)}😀${'字'.repeat(30)}`;
    const short = shortenPathMiddle(`dir/${name}`);
    expect([...short].length).toBe(36);
    expect(short.startsWith('dir/名')).toBe(true);
    expect(short.endsWith('字')).toBe(true);
  });
});
