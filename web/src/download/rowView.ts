// What the download page shows of its rows: the search, the order and the figures above them.
import { formatBytes, parseServerTime } from '../lib/format';
import type { DownloadRow } from './downloadRows';

export type SortKey = 'date' | 'name' | 'size';

export const SORT_KEYS: readonly { key: SortKey; label: string }[] = [
  { key: 'date', label: '时间' },
  { key: 'name', label: '名称' },
  { key: 'size', label: '大小' },
];

const nameOrder = new Intl.Collator('zh-CN');

function uploadedTime(row: DownloadRow): number {
  return parseServerTime(row.uploadedAt)?.getTime() ?? Number.NEGATIVE_INFINITY;
}

const COMPARE: Record<SortKey, (a: DownloadRow, b: DownloadRow) => number> = {
  // Rows without a readable time go last.
  date: (a, b) => {
    const [ta, tb] = [uploadedTime(a), uploadedTime(b)];
    return ta === tb ? 0 : tb > ta ? 1 : -1;
  },
  name: (a, b) => nameOrder.compare(a.name, b.name),
  size: (a, b) => b.size - a.size,
};

// The search is not trimmed: a typed blank counts.
export function shownRows(rows: readonly DownloadRow[], search: string, sort: SortKey): DownloadRow[] {
  const needle = search.toLowerCase();
  const kept = needle === '' ? [...rows] : rows.filter((row) => row.name.toLowerCase().includes(needle));
  return kept.sort(COMPARE[sort]);
}

export interface SummaryFigure {
  label: string;
  value: string;
}

// Over every row, whatever the search shows.
// Until the service's list has been read once, its count and size are not known.
export function summaryFigures(rows: readonly DownloadRow[], downloaded: ReadonlySet<string>, listKnown = true): SummaryFigure[] {
  const total = rows.reduce((sum, row) => sum + row.size, 0);
  return [
    { label: '云端文件', value: listKnown ? `${rows.length} 个` : '—' },
    { label: '总大小', value: listKnown ? formatBytes(total) : '—' },
    { label: '已下载', value: `${downloaded.size} 个` },
  ];
}

// The note under an idle row's name, or null.
export function rowNote(row: DownloadRow): string | null {
  if (row.pendingRegistration) return '登记重试中，已上传文件可下载';
  if (row.serverStatus !== 'completed') return '部分完成，已上传文件可下载';
  return null;
}
