import { describe, expect, it } from 'vitest';
import type { DownloadRow } from './downloadRows';
import { NO_ROWS, rowsToFetch, rowState, settledRows, startedRows, type RowSets } from './rowStates';

const ROWS: DownloadRow[] = ['q', 'a', 'b', 'c'].map((id) => ({
  id,
  name: id,
  ossKey: `p/${id}/`,
  size: 1,
  uploadedAt: '',
  serverStatus: 'completed',
}));

function sets(inFlight: string[], downloaded: string[]): RowSets {
  return { inFlight: new Set(inFlight), downloaded: new Set(downloaded) };
}

describe('row states', () => {
  it.each([
    ['a', sets([], []), 'idle'],
    ['a', sets(['a'], []), 'downloading'],
    ['a', sets(['a'], ['a']), 'done'],
    ['a', sets([], ['a']), 'done'],
  ])('%s in %o is %s', (id, given, state) => {
    expect(rowState(id, given)).toBe(state);
  });

  it('fetches the rows neither in flight nor downloaded, in the list order', () => {
    expect(rowsToFetch(ROWS, sets(['a'], ['c'])).map((r) => r.id)).toEqual(['q', 'b']);
  });

  it.each([
    [true, [], ['c', 'a', 'b']],
    [false, [], ['c']],
  ])('a run that ends with success %s', (success, inFlight, downloaded) => {
    const running = startedRows(sets(['x'], ['c']), ROWS.slice(1, 3));
    expect([...running.inFlight]).toEqual(['a', 'b']);
    const after = settledRows(running, success);
    expect([...after.inFlight]).toEqual(inFlight);
    expect([...after.downloaded]).toEqual(downloaded);
  });

  it('starts with nothing taken up', () => {
    expect(rowsToFetch(ROWS, NO_ROWS)).toHaveLength(4);
  });
});
