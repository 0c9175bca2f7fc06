import { describe, expect, it, vi } from 'vitest';
import {
  countConsecutiveFailures,
  loadFailureHistory,
  loadLastSuccess,
  readFailureAlert,
  saveFailureHistory,
  saveLastSuccess,
  withAlert,
  type FailureAlert,
} from './failureHistory';

function alert(timestamp: string, taskId = 't'): FailureAlert {
  return { taskId, error: 'e', timestamp, isScheduled: false };
}

describe('readFailureAlert', () => {
  const full = { taskId: 'a', error: 'x', timestamp: 'T', isScheduled: true };
  it.each([
    ['camelCase', { taskId: 'a', error: 'x', timestamp: 'T', isScheduled: true }, full],
    ['snake_case', { task_id: 'a', error: 'x', timestamp: 'T', is_scheduled: true }, full],
    ['missing keys', {}, { taskId: '', error: '', timestamp: '', isScheduled: false }],
    ['a non-boolean flag', { ...full, isScheduled: 'true' }, { ...full, isScheduled: false }],
    ['no record', 'boom', null],
  ])('%s', (_name, payload, expected) => {
    expect(readFailureAlert(payload)).toEqual(expected);
  });
});

describe('history', () => {
  it('keeps the 50 newest, newest first', () => {
    let history: FailureAlert[] = [];
    for (let i = 1; i <= 51; i += 1) history = withAlert(history, alert(String(i)));
    expect(history).toHaveLength(50);
    expect(history[0].timestamp).toBe('51');
    expect(history[49].timestamp).toBe('2');
  });

  it('survives a round trip and reads damage as empty', () => {
    const history = [alert('2024-05-01T10:00:00+08:00')];
    saveFailureHistory(localStorage, history);
    expect(loadFailureHistory(localStorage)).toEqual(history);
    localStorage.setItem('backup-failure-history', '{"not":"a list"}');
    expect(loadFailureHistory(localStorage)).toEqual([]);
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    localStorage.setItem('backup-failure-history', '[broken');
    expect(loadFailureHistory(localStorage)).toEqual([]);
  });

  it('remembers the last success', () => {
    expect(loadLastSuccess(localStorage)).toBeNull();
    saveLastSuccess(localStorage, new Date('2024-05-01T02:00:00Z'));
    expect(loadLastSuccess(localStorage)).toBe(Date.parse('2024-05-01T02:00:00Z'));
  });
});

describe('countConsecutiveFailures', () => {
  // Newest first, local times of UTC+8.
  const history = [
    alert('2024-05-01T12:00:00+08:00'),
    alert('2024-05-01T11:00:00+08:00'),
    alert('2024-05-01T10:00:00+08:00'),
  ];
  it.each([
    ['no success ever', null, 3],
    ['a success before all of them', Date.parse('2024-05-01T01:00:00Z'), 3],
    ['a success between the second and third', Date.parse('2024-05-01T02:30:00Z'), 2],
    ['a success at the time of a failure', Date.parse('2024-05-01T03:00:00Z'), 1],
    ['a success after the newest', Date.parse('2024-05-01T05:00:00Z'), 0],
  ])('%s', (_name, lastSuccess, count) => {
    expect(countConsecutiveFailures(history, lastSuccess)).toBe(count);
  });

  it('counts an entry whose time cannot be read', () => {
    const odd = [alert('garbage'), ...history];
    expect(countConsecutiveFailures(odd, Date.parse('2024-05-01T02:30:00Z'))).toBe(3);
  });
});
