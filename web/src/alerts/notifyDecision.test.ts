import { describe, expect, it } from 'vitest';
import { normalizeNotificationConfig } from '../settings/notificationConfig';
import { inQuietHours, notificationThreshold, shouldNotify } from './notifyDecision';

const at = (hours: number, minutes: number) => new Date(2024, 4, 1, hours, minutes);

describe('inQuietHours', () => {
  const quiet = (start: string | undefined, end: string | undefined, enabled = true) =>
    normalizeNotificationConfig({ quietHoursEnabled: enabled, quietHoursStart: start, quietHoursEnd: end });
  it.each([
    ['across midnight, late evening', '22:00', '07:30', at(23, 10), true],
    ['across midnight, early morning', '22:00', '07:30', at(6, 0), true],
    ['across midnight, at the end', '22:00', '07:30', at(7, 30), false],
    ['across midnight, at the start', '22:00', '07:30', at(22, 0), true],
    ['across midnight, midday', '22:00', '07:30', at(12, 0), false],
    ['same day, inside', '12:00', '13:00', at(12, 59), true],
    ['same day, at the end', '12:00', '13:00', at(13, 0), false],
    ['one-digit hour', '9:05', '10:00', at(9, 5), true],
    ['one-digit minute', '9:5', '10:00', at(9, 30), false],
    ['with seconds', '09:05:00', '10:00', at(9, 30), false],
    ['surrounding blanks', ' 09:00 ', ' 10:00', at(9, 30), true],
    ['equal bounds', '08:00', '08:00', at(8, 0), false],
    ['no end', '22:00', undefined, at(23, 0), false],
    ['empty start', '', '07:00', at(3, 0), false],
  ])('%s', (_name, start, end, time, expected) => {
    expect(inQuietHours(quiet(start, end), time)).toBe(expected);
  });

  it('is never quiet while switched off', () => {
    expect(inQuietHours(quiet('00:00', '23:59', false), at(12, 0))).toBe(false);
  });
});

describe('shouldNotify', () => {
  it.each([
    ['every failure, first one', { notifyOnEveryFailure: true }, 1, true],
    ['threshold 3, second failure', { notifyOnEveryFailure: false, notifyAfterConsecutiveFailures: 3 }, 2, false],
    ['threshold 3, third failure', { notifyOnEveryFailure: false, notifyAfterConsecutiveFailures: 3 }, 3, true],
    ['threshold 3, fourth failure', { notifyOnEveryFailure: false, notifyAfterConsecutiveFailures: 3 }, 4, true],
    ['threshold 0 counts as 1', { notifyOnEveryFailure: false, notifyAfterConsecutiveFailures: 0 }, 1, true],
    ['negative threshold counts as 1', { notifyOnEveryFailure: false, notifyAfterConsecutiveFailures: -2 }, 1, true],
    [
      'quiet hours win over every failure',
      { quietHoursEnabled: true, quietHoursStart: '00:00', quietHoursEnd: '23:59' },
      9,
      false,
    ],
  ])('%s', (_name, changes, count, expected) => {
    expect(shouldNotify(normalizeNotificationConfig(changes), at(12, 0), count)).toBe(expected);
  });

  it('reads a missing threshold as 1', () => {
    expect(notificationThreshold(normalizeNotificationConfig({ notifyAfterConsecutiveFailures: 'x' }))).toBe(1);
  });
});
