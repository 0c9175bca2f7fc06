// Which rows a download has taken up and which it brought home while the page was shown.
import type { DownloadRow } from './downloadRows';

export type RowState = 'idle' | 'downloading' | 'done';

export interface RowSets {
  inFlight: ReadonlySet<string>;
  downloaded: ReadonlySet<string>;
}

export const NO_ROWS: RowSets = { inFlight: new Set(), downloaded: new Set() };

export function rowState(id: string, sets: RowSets): RowState {
  if (sets.downloaded.has(id)) return 'done';
  return sets.inFlight.has(id) ? 'downloading' : 'idle';
}

// In the list's own order, not the sorted display's.
export function rowsToFetch(rows: readonly DownloadRow[], sets: RowSets): DownloadRow[] {
  return rows.filter((row) => rowState(row.id, sets) === 'idle');
}

export function startedRows(sets: RowSets, rows: readonly DownloadRow[]): RowSets {
  return { ...sets, inFlight: new Set(rows.map((row) => row.id)) };
}

// Only a run that succeeded marks its rows downloaded; any other end returns them to idle.
export function settledRows(sets: RowSets, success: boolean): RowSets {
  const downloaded = success ? new Set([...sets.downloaded, ...sets.inFlight]) : sets.downloaded;
  return { inFlight: new Set(), downloaded };
}
