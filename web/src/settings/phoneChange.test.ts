import { describe, expect, it, vi } from 'vitest';
import {
  QUEUE_WAITING_MESSAGE,
  TASK_RUNNING_MESSAGE,
  canConfirmPhoneChange,
  canSendToNewPhone,
  checkPhoneChangeAllowed,
  sendCodeLabel,
} from './phoneChange';

describe('canSendToNewPhone', () => {
  it.each([
    ['a mobile number', '13912345678', true],
    ['beginning with 12', '12912345678', false],
    ['ten digits', '1391234567', false],
    ['the bound number', '13800000000', false],
  ])('%s', (_name, phone, allowed) => {
    expect(canSendToNewPhone(phone, '13800000000')).toBe(allowed);
  });
});

describe('checkPhoneChangeAllowed', () => {
  const health = (...statuses: string[]) => ({ tasks: statuses.map((status, i) => ({ id: `t${i}`, status })) });
  it.each([
    ['nothing waits', 0, health(), null],
    ['a registration waits', 1, health(), QUEUE_WAITING_MESSAGE],
    ['an upload runs', 0, health('completed', 'uploading'), TASK_RUNNING_MESSAGE],
    ['a task is being prepared', 0, health('preparing'), TASK_RUNNING_MESSAGE],
    ['a database dump runs', 0, health('dumping'), TASK_RUNNING_MESSAGE],
    ['only ended tasks', 0, health('completed', 'cancelled', 'failed: 连接断开'), null],
  ])('%s', async (_name, queued, answer, refusal) => {
    const invoke = vi.fn(async () => answer) as never;
    const check = checkPhoneChangeAllowed({ queuedRegistrations: () => queued, isDesktopShell: true, invoke });
    if (refusal) await expect(check).rejects.toThrow(refusal);
    else await expect(check).resolves.toBeUndefined();
  });

  it('outside the desktop shell tests only the queue', async () => {
    const invoke = vi.fn();
    await checkPhoneChangeAllowed({ queuedRegistrations: () => 0, isDesktopShell: false, invoke: invoke as never });
    expect(invoke).not.toHaveBeenCalled();
  });

  it('refuses when the running tasks cannot be read', async () => {
    const invoke = vi.fn(async () => {
      throw '运行状态不可用';
    });
    await expect(
      checkPhoneChangeAllowed({ queuedRegistrations: () => 0, isDesktopShell: true, invoke: invoke as never }),
    ).rejects.toBe('运行状态不可用');
  });
});

describe('the new phone step', () => {
  it.each([
    [sendCodeLabel(60, 'r1'), '60 秒'],
    [sendCodeLabel(0, 'r1'), '重新发送'],
    [sendCodeLabel(0, ''), '发送验证码'],
  ])('send button reads %s', (label, expected) => {
    expect(label).toBe(expected);
  });

  it.each([
    ['r1', '1234', true],
    ['r1', '123', false],
    ['', '123456', false],
  ])('request %j with code %j may be confirmed: %s', (requestId, code, allowed) => {
    expect(canConfirmPhoneChange(requestId, code)).toBe(allowed);
  });
});
