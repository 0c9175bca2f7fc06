import { describe, expect, it, vi } from 'vitest';
import { handleBackupCompletion, handleFailureAlert, showMainWindow, type AlertHandlingDeps } from './failureAlerts';
import type { FailureAlert } from './failureHistory';

function alertAt(timestamp: string): FailureAlert {
  return { taskId: 'task-' + timestamp, error: '上传失败', timestamp, isScheduled: true };
}

function handling() {
  const notify = vi.fn<AlertHandlingDeps['notify']>();
  return { deps: { storage: localStorage, notify } satisfies AlertHandlingDeps, notify };
}

describe('handleFailureAlert', () => {
  it('with the defaults notifies at once and stores the history', () => {
    const { deps, notify } = handling();
    const history = handleFailureAlert(alertAt('2024-05-01T10:00:00+08:00'), [], deps);
    expect(notify).toHaveBeenCalledWith('上传失败', {
      taskId: 'task-2024-05-01T10:00:00+08:00',
      failedAt: '2024-05-01T10:00:00+08:00',
      consecutiveFailures: 1,
    });
    expect(JSON.parse(localStorage.getItem('backup-failure-history') ?? '[]')).toEqual(history);
  });

  it('counts towards the threshold only the failures since the last success', () => {
    localStorage.setItem('notification-config', JSON.stringify({ notifyOnEveryFailure: false, notifyAfterConsecutiveFailures: 3 }));
    const { deps, notify } = handling();
    const counts = () => notify.mock.calls.map(([, context]) => context.consecutiveFailures);
    let history: FailureAlert[] = [];
    for (const hour of ['10', '11', '12', '13']) history = handleFailureAlert(alertAt(`2024-05-01T${hour}:00:00Z`), history, deps);
    expect(counts()).toEqual([3, 4]);

    handleBackupCompletion({ taskId: 'ok', success: true }, localStorage, new Date('2024-05-01T14:00:00Z'));
    handleBackupCompletion({ taskId: 'bad', success: false }, localStorage, new Date('2024-05-01T14:30:00Z'));
    for (const hour of ['15', '16']) history = handleFailureAlert(alertAt(`2024-05-01T${hour}:00:00Z`), history, deps);
    expect(counts()).toEqual([3, 4]);
    history = handleFailureAlert(alertAt('2024-05-01T17:00:00Z'), history, deps);
    expect(counts()).toEqual([3, 4, 3]);
    expect(history).toHaveLength(7);
  });

  it('sends nothing during quiet hours but still records the alert', () => {
    localStorage.setItem(
      'notification-config',
      JSON.stringify({ quietHoursEnabled: true, quietHoursStart: '00:00', quietHoursEnd: '23:59' }),
    );
    const { deps, notify } = handling();
    const noon = new Date(2024, 4, 1, 12, 0).toISOString();
    expect(handleFailureAlert(alertAt(noon), [], deps)).toHaveLength(1);
    expect(notify).not.toHaveBeenCalled();
  });
});

describe('showMainWindow', () => {
  it.each([
    ['all succeed', null, ['show', 'unminimize', 'setFocus']],
    ['unminimize fails', 'unminimize', ['show', 'unminimize']],
    ['show fails', 'show', ['show']],
  ])('%s', async (_name, failing, calls) => {
    const logged = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const made: string[] = [];
    const step = (name: string) => async () => {
      made.push(name);
      if (name === failing) throw new Error('refused');
    };
    await showMainWindow({ show: step('show'), unminimize: step('unminimize'), setFocus: step('setFocus') });
    expect(made).toEqual(calls);
    expect(logged).toHaveBeenCalledTimes(failing ? 1 : 0);
  });
});
