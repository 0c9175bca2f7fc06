import { describe, expect, it, vi } from 'vitest';
import { normalizeNotificationConfig, type NotificationConfig } from '../settings/notificationConfig';
import { mailRecipients, sendFailureNotifications, type NotificationDeps } from './sendFailureNotifications';

const CONTEXT = { taskId: 'task-1', failedAt: '2024-05-01T10:00:00+08:00', consecutiveFailures: 2 };

function fakes(admits = true) {
  const deps = {
    sendMail: vi.fn(async () => undefined),
    fetch: vi.fn(async () => undefined),
    admits: () => admits,
    now: () => new Date('2024-05-01T00:00:00Z'),
  } satisfies NotificationDeps;
  return deps;
}

function send(changes: Partial<NotificationConfig>, deps: NotificationDeps, context = CONTEXT) {
  return sendFailureNotifications('磁盘已满', normalizeNotificationConfig(changes), context, deps);
}

describe('sendFailureNotifications', () => {
  it('sends nothing with the defaults', async () => {
    const deps = fakes();
    await send({}, deps);
    expect(deps.sendMail).not.toHaveBeenCalled();
    expect(deps.fetch).not.toHaveBeenCalled();
  });

  it('mails the recipients through the service', async () => {
    const deps = fakes();
    await send({ emailEnabled: true, emailRecipients: ['a@x.cn'] }, deps);
    expect(deps.sendMail).toHaveBeenCalledWith({ recipients: ['a@x.cn'], error: '磁盘已满', ...CONTEXT });
  });

  it.each([
    ['POST by default', {}, 'POST', { 'Content-Type': 'application/json' }, true],
    ['a given method and headers', { webhookMethod: 'put', webhookHeaders: { 'X-Key': 'k' } }, 'PUT', { 'Content-Type': 'application/json', 'X-Key': 'k' }, true],
    ['headers may replace the type', { webhookHeaders: { 'Content-Type': 'text/plain' } }, 'POST', { 'Content-Type': 'text/plain' }, true],
    ['GET carries no body', { webhookMethod: 'GET' }, 'GET', { 'Content-Type': 'application/json' }, false],
  ])('calls the webhook: %s', async (_name, changes, method, headers, withBody) => {
    const deps = fakes();
    await send({ webhookEnabled: true, webhookUrl: 'https://hook.example.com/x', ...changes }, deps);
    expect(deps.fetch).toHaveBeenCalledTimes(1);
    const [url, init] = deps.fetch.mock.calls[0] as unknown as [string, RequestInit];
    expect(url).toBe('https://hook.example.com/x');
    expect(init.method).toBe(method);
    expect(init.headers).toEqual(headers);
    if (withBody) {
      expect(JSON.parse(String(init.body))).toEqual({
        type: 'backup_failure',
        error: '磁盘已满',
        taskId: 'task-1',
        timestamp: CONTEXT.failedAt,
      });
    } else {
      expect(init.body).toBeUndefined();
    }
  });

  it('stamps the webhook with the current time when the failure has none', async () => {
    const deps = fakes();
    await send({ webhookEnabled: true, webhookUrl: 'https://hook.example.com/x' }, deps, { ...CONTEXT, failedAt: '' });
    const init = deps.fetch.mock.calls[0] as unknown as [string, RequestInit];
    expect(JSON.parse(String(init[1].body)).timestamp).toBe('2024-05-01T00:00:00.000Z');
  });

  it.each([
    ['plain http', 'http://hook.example.com/x', true],
    ['blocked by the page policy', 'https://hook.example.com/x', false],
  ])('never calls a refused webhook: %s', async (_name, url, admits) => {
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const deps = fakes(admits);
    await send({ webhookEnabled: true, webhookUrl: url }, deps);
    expect(deps.fetch).not.toHaveBeenCalled();
  });

  it('still calls the webhook when the mail fails', async () => {
    const logged = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const deps = fakes();
    deps.sendMail.mockRejectedValueOnce(new Error('down'));
    await send({ emailEnabled: true, emailRecipients: ['a@x.cn'], webhookEnabled: true, webhookUrl: 'https://h.example.com' }, deps);
    expect(deps.fetch).toHaveBeenCalledTimes(1);
    expect(logged.mock.calls[0][0]).toBe('Failed to send backup-failure email:');
  });
});

describe('mailRecipients', () => {
  it('keeps the well-formed addresses, at most five', () => {
    const list = ['bad', 'a1@x.cn', 'a2@x.cn', 'a3@x.cn', 'a4@x.cn', 'a5@x.cn', 'a6@x.cn'];
    expect(mailRecipients(list)).toEqual(['a1@x.cn', 'a2@x.cn', 'a3@x.cn', 'a4@x.cn', 'a5@x.cn']);
  });
});
