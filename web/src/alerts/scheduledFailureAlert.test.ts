import { describe, expect, it } from 'vitest';
import { localTimestamp, scheduledFailureAlert } from './scheduledFailureAlert';

describe('an alert of the page', () => {
  it('stamps local time with its offset, as the native alerts are stamped', () => {
    const at = new Date(2026, 11, 18, 7, 5, 9);
    const stamp = localTimestamp(at);
    expect(stamp).toMatch(/^2026-12-18T07:05:09[+-]\d{2}:\d{2}$/);
    // The offset is the one that makes the stamp the same instant.
    expect(Date.parse(stamp)).toBe(at.getTime());
  });

  it('is a scheduled one, read back as the native event is', () => {
    expect(scheduledFailureAlert('无法连接服务器', '', new Date(0))).toMatchObject({
      taskId: '',
      error: '无法连接服务器',
      isScheduled: true,
    });
  });
});
