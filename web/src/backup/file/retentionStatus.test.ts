import { afterEach, describe, expect, it, vi } from 'vitest';
import { BACKUP_POLICY_SYNC } from '../../lib/windowEvents';
import {
  INITIAL_RETENTION_STATUS_LINE,
  getRetentionStatusLine,
  retentionSummaryView,
  setRetentionStatusLine,
} from './retentionStatus';

const time = (text: string) => `T(${text})`;

describe('retention status line', () => {
  afterEach(() => setRetentionStatusLine(INITIAL_RETENTION_STATUS_LINE));

  it('starts waiting and announces every change', () => {
    expect(getRetentionStatusLine()).toBe('等待同步保留策略');
    const heard = vi.fn();
    window.addEventListener(BACKUP_POLICY_SYNC, heard);
    setRetentionStatusLine('保留策略已同步');
    setRetentionStatusLine('保留策略已同步');
    window.removeEventListener(BACKUP_POLICY_SYNC, heard);
    expect(getRetentionStatusLine()).toBe('保留策略已同步');
    expect(heard).toHaveBeenCalledTimes(2);
  });
});

describe('retentionSummaryView', () => {
  it('is null without a summary', () => {
    expect(retentionSummaryView(undefined)).toBeNull();
    expect(retentionSummaryView(null)).toBeNull();
    expect(retentionSummaryView('x')).toBeNull();
  });

  it('gives the account-wide line without clients', () => {
    const view = retentionSummaryView({ enabled: true, managedCompleted: 4, excessCompleted: 1 }, time);
    expect(view).toEqual({ warning: false, clientLines: [], text: '已纳入自动保留 4 条；超出配置 1 条。' });
  });

  it('adds legacy, pending, error and the last check in order', () => {
    const view = retentionSummaryView(
      { managedCompleted: 2, excessCompleted: 0, legacyCompleted: 3, pending: true, error: '超时', lastRunAt: 'now' },
      time,
    );
    expect(view?.warning).toBe(true);
    expect(view?.text).toBe(
      '已纳入自动保留 2 条；超出配置 0 条。 另有 3 条旧版未标记来源的历史备份，系统不会在无法确认来源时自动删除。' +
        ' 清理任务正在处理或等待重试。 清理暂未完成：超时 最近检查：T(now)。',
    );
  });

  it('a paused cleanup warns and hides the pending sentence', () => {
    const view = retentionSummaryView({ pending: true, pausedReason: '存在差异备份' }, time);
    expect(view?.warning).toBe(true);
    expect(view?.text).toBe('已纳入自动保留 0 条；超出配置 0 条。 自动清理暂停：存在差异备份。');
  });

  it('two clients give two lines and no account-wide line', () => {
    const view = retentionSummaryView(
      {
        enabled: true,
        managedCompleted: 9,
        clients: [
          { installationId: 'a', deviceName: '办公室', managedCompleted: 5, retentionCount: 10, excessCompleted: 0, pending: true },
          { installationId: 'b', deviceName: '家里', managedCompleted: 4, retentionCount: 3, excessCompleted: 1, error: '网络' },
        ],
      },
      time,
    );
    expect(view?.clientLines).toEqual([
      { key: 'a', text: '办公室：纳入自动保留 5 条，每个来源最多 10 条；超出 0 条。 清理等待处理或重试。' },
      { key: 'b', text: '家里：纳入自动保留 4 条，每个来源最多 3 条；超出 1 条。 清理暂未完成：网络' },
    ]);
    expect(view?.text).toBe('');
    expect(view?.warning).toBe(false);
  });

  it('a pending client is not waiting when cleanup is off', () => {
    const view = retentionSummaryView({
      enabled: false,
      clients: [{ installationId: 'a', deviceName: 'PC', managedCompleted: 1, retentionCount: 2, excessCompleted: 0, pending: true }],
    });
    expect(view?.clientLines[0].text).toBe('PC：纳入自动保留 1 条，每个来源最多 2 条；超出 0 条。');
  });
});
