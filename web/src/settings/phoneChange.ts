// What must hold before the account's phone number may change.
import { asPayloadRecord, payloadText } from '../lib/payload';
import type { NativeInvoke } from '../duties/runtimeHealth';

export const QUEUE_WAITING_MESSAGE = '有备份等待登记，请完成同步后再更换手机号';
export const TASK_RUNNING_MESSAGE = '有备份任务正在运行，请完成或取消后再更换手机号';

const NEW_PHONE = /^1[3-9]\d{9}$/;

export function canSendToNewPhone(phone: string, boundPhone: string | undefined): boolean {
  return NEW_PHONE.test(phone) && phone !== boundPhone;
}

// A failed database task reports "failed: " and its message.
function taskEnded(status: string): boolean {
  return status === 'completed' || status === 'cancelled' || status === 'failed' || status.startsWith('failed:');
}

export function runningTaskListed(health: unknown): boolean {
  const tasks = asPayloadRecord(health)?.tasks;
  if (!Array.isArray(tasks)) return false;
  return tasks.some((task) => !taskEnded(payloadText(asPayloadRecord(task), 'status')));
}

export interface PhoneChangeCheckDeps {
  queuedRegistrations(): number;
  isDesktopShell: boolean;
  invoke: NativeInvoke;
}

// Rejects with the reason when the change must wait. Backups of the old phone's session must
// be registered and finished first, or they would be lost to the new session.
export async function checkPhoneChangeAllowed(deps: PhoneChangeCheckDeps): Promise<void> {
  if (deps.queuedRegistrations() > 0) throw new Error(QUEUE_WAITING_MESSAGE);
  if (!deps.isDesktopShell) return;
  const health = await deps.invoke('get_runtime_health', {});
  if (runningTaskListed(health)) throw new Error(TASK_RUNNING_MESSAGE);
}

export function sendCodeLabel(countdown: number, requestId: string): string {
  if (countdown > 0) return `${countdown} 秒`;
  return requestId ? '重新发送' : '发送验证码';
}

// A code of at least four digits for a code request that is still current.
export function canConfirmPhoneChange(requestId: string, code: string): boolean {
  return requestId !== '' && /^\d{4,}$/.test(code);
}
