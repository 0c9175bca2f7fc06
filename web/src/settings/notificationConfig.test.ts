import { describe, expect, it, vi } from 'vitest';
import { DEFAULT_NOTIFICATION_CONFIG, loadNotificationConfig, normalizeNotificationConfig, saveNotificationConfig } from './notificationConfig';

describe('normalizeNotificationConfig', () => {
  it.each([
    ['nothing stored', null, {}],
    ['an array', [1, 2], {}],
    ['a number', 7, {}],
    ['only e-mail on', { emailEnabled: true }, { emailEnabled: true }],
    ['a list replaces the default', { emailRecipients: ['a@b.cn'] }, { emailRecipients: ['a@b.cn'] }],
    ['unknown keys are carried', { futureKey: { x: 1 } }, { futureKey: { x: 1 } }],
    ['a wrongly typed key reads as absent', { emailEnabled: 'yes', emailRecipients: 'a@b.cn' }, {}],
    ['a list with a non-text entry reads as absent', { smsRecipients: ['1', 2] }, {}],
    ['header values must be texts', { webhookHeaders: { A: 1 } }, {}],
    ['a fractional threshold reads as absent', { notifyAfterConsecutiveFailures: 2.5 }, {}],
    ['a negative threshold is kept', { notifyAfterConsecutiveFailures: -2 }, { notifyAfterConsecutiveFailures: -2 }],
  ])('%s', (_name, stored, changes) => {
    expect(normalizeNotificationConfig(stored)).toEqual({ ...DEFAULT_NOTIFICATION_CONFIG, ...changes });
  });

  it('never shares the default lists', () => {
    normalizeNotificationConfig(null).emailRecipients.push('x');
    expect(normalizeNotificationConfig(null).emailRecipients).toEqual([]);
  });
});

describe('loading and saving', () => {
  it('gives the defaults for unreadable text and says so', () => {
    const logged = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    localStorage.setItem('notification-config', '{oops');
    expect(loadNotificationConfig()).toEqual(DEFAULT_NOTIFICATION_CONFIG);
    expect(logged.mock.calls[0][0]).toBe('Failed to load notification config:');
  });

  it('writes every key and announces the saved record', () => {
    const seen: unknown[] = [];
    const listener = (event: Event) => seen.push((event as CustomEvent).detail);
    window.addEventListener('notification-config-changed', listener);
    localStorage.setItem('notification-config', JSON.stringify({ emailEnabled: true, extra: 1 }));
    const config = loadNotificationConfig();
    expect(saveNotificationConfig(config)).toBe(true);
    window.removeEventListener('notification-config-changed', listener);
    expect(JSON.parse(localStorage.getItem('notification-config') ?? '')).toEqual({
      ...DEFAULT_NOTIFICATION_CONFIG,
      emailEnabled: true,
      extra: 1,
    });
    expect(seen).toEqual([config]);
  });

  it('announces nothing when the write fails', () => {
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new Error('quota');
    });
    const seen = vi.fn();
    window.addEventListener('notification-config-changed', seen);
    expect(saveNotificationConfig(normalizeNotificationConfig(null))).toBe(false);
    window.removeEventListener('notification-config-changed', seen);
    expect(seen).not.toHaveBeenCalled();
  });
});
