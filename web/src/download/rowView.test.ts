import { describe, expect, it } from 'vitest';
import type { DownloadRow } from './downloadRows';
import { rowNote, shownRows, summaryFigures, type SortKey } from './rowView';

function row(id: string, name: string, size: number, uploadedAt: string, fields: Partial<DownloadRow> = {}): DownloadRow {
  return { id, name, ossKey: `p/${id}/`, size, uploadedAt, serverStatus: 'completed', ...fields };
}

const ROWS = [
  row('a', 'Beta 备份', 10, '2024-05-01 08:00:00'),
  row('b', 'alpha', 300, '2024-05-03T08:00:00.000Z'),
  row('c', 'Gamma', 20, ''),
  row('d', 'delta 备份', 5, '2024-05-02 08:00:00'),
];

describe('the rows shown', () => {
  it.each<[SortKey, string, string[]]>([
    ['date', '', ['b', 'd', 'a', 'c']],
    // Locale-aware: capitals do not go first.
    ['name', '', ['b', 'a', 'd', 'c']],
    ['size', '', ['b', 'c', 'a', 'd']],
    // Case-blind, not trimmed.
    ['date', 'TA', ['d', 'a']],
    ['size', 'a 备', ['a', 'd']],
    ['size', ' 备份 ', []],
    ['name', '备份', ['a', 'd']],
    ['date', 'zzz', []],
  ])('sorted by %s, searching %j', (sort, search, ids) => {
    expect(shownRows(ROWS, search, sort).map((r) => r.id)).toEqual(ids);
  });

  it('leaves the list itself in its order', () => {
    shownRows(ROWS, '', 'size');
    expect(ROWS.map((r) => r.id)).toEqual(['a', 'b', 'c', 'd']);
  });

  it('counts every row for the figures, whatever the search', () => {
    expect(summaryFigures(ROWS, new Set(['a']))).toEqual([
      { label: '云端文件', value: '4 个' },
      { label: '总大小', value: '335.0 B' },
      { label: '已下载', value: '1 个' },
    ]);
    expect(summaryFigures([], new Set())[1].value).toBe('0 B');
    // A list never read is not an empty one.
    expect(summaryFigures(ROWS, new Set(), false).map((figure) => figure.value)).toEqual(['—', '—', '0 个']);
  });

  it.each([
    [{ pendingRegistration: true, serverStatus: 'pending' } as const, '登记重试中，已上传文件可下载'],
    [{ serverStatus: 'uploading' }, '部分完成，已上传文件可下载'],
    [{ serverStatus: '' }, '部分完成，已上传文件可下载'],
    [{}, null],
  ])('notes a row %j with %j', (fields, note) => {
    expect(rowNote(row('x', 'x', 1, '', fields))).toBe(note);
  });
});
