import { describe, expect, it } from 'vitest';
import { ApiError, ServiceUnreachableError } from '../api/client';
import { KeptRecords, keptRowsNotice, LIST_NOT_LOADED, listShows, loadFailureText } from './listState';

describe('listShows', () => {
  it.each([
    [0, LIST_NOT_LOADED, 'loading'],
    [0, { loaded: false, failure: '备份记录加载失败' }, 'failed'],
    [0, { loaded: true, failure: '备份记录加载失败' }, 'failed'],
    [0, { loaded: true, failure: null }, 'empty'],
    [2, { loaded: false, failure: '备份记录加载失败' }, 'rows'],
    [2, LIST_NOT_LOADED, 'rows'],
  ] as const)('%i rows, %j -> %s', (rows, status, shows) => {
    expect(listShows(rows, status)).toBe(shows);
  });
});

describe('texts of a failed load', () => {
  it.each([
    [new ServiceUnreachableError(new TypeError('Failed to fetch')), '设备信息加载失败：无法连接服务器，请检查网络连接后重试'],
    [new ApiError('服务器繁忙', 503), '设备信息加载失败：服务器繁忙'],
    [new ApiError('', 500), '设备信息加载失败'],
    ['  ', '设备信息加载失败'],
    [undefined, '设备信息加载失败'],
  ])('%j -> %j', (failure, text) => {
    expect(loadFailureText('设备信息加载失败', failure)).toBe(text);
  });

  it('says when the rows shown are those of the last load', () => {
    expect(keptRowsNotice({ loaded: false, failure: null })).toBeNull();
    expect(keptRowsNotice({ loaded: false, failure: '云端文件加载失败' })).toBe('云端文件加载失败');
    expect(keptRowsNotice({ loaded: true, failure: '云端文件加载失败' })).toBe('云端文件加载失败（显示的是上次加载的内容）');
  });
});

describe('KeptRecords', () => {
  const r = (id: string, v = 0) => ({ id, v });

  it('keeps a complete load, fills a partial one from it, and forgets a deleted record', () => {
    const kept = new KeptRecords<{ id: string; v: number }>();
    expect(kept.loaded).toBe(false);
    expect(kept.settle([r('a')], false)).toEqual([r('a')]);
    expect(kept.records).toBeNull();

    expect(kept.settle([r('a'), r('b'), r('c')], true)).toEqual([r('a'), r('b'), r('c')]);
    expect(kept.loaded).toBe(true);
    // What the partial load fetched is newer than what was kept.
    expect(kept.settle([r('b', 1)], false)).toEqual([r('b', 1), r('a'), r('c')]);
    kept.forget('c');
    expect(kept.settle([], false)).toEqual([r('a'), r('b')]);
    expect(kept.settle([], true)).toEqual([]);
    expect(kept.records).toEqual([]);
  });
});
