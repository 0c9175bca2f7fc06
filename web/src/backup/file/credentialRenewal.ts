// A task stopped by expired storage credentials is resumed with fresh ones. A renewal that fails is
// tried again after 1 s and 2 s; the third failure gives the run up. Used by every file-backup flow
// that follows a task (the scheduled runner's renewal has the same shape).
import { errorText } from '../../api/client';

export const RENEWAL_ATTEMPTS = 3;

export function renewalRetryMessage(failures: number): string {
  return `STS 刷新失败，正在重试（${failures}/${RENEWAL_ATTEMPTS}）`;
}

export function renewalGiveUpMessage(message: string): string {
  return `STS 刷新失败，请重试：${message}`;
}

export interface RenewalSteps {
  // Fetches credentials and resumes the task; it checks `current` itself before touching state.
  attempt(): Promise<void>;
  // False once the run was superseded: the renewal then stops without a word.
  current(): boolean;
  // Whether an expiry notice came since the last call; reading it consumes it.
  takeNotice(): boolean;
  // At the start of every pass (the first and each one a later notice asks for).
  startPass?(): void;
  retrying(failures: number): void;
  giveUp(message: string): Promise<void> | void;
  sleep(ms: number): Promise<void>;
}

export async function renewCredentials(steps: RenewalSteps): Promise<void> {
  let failures = 0;
  for (;;) {
    if (failures === 0) steps.startPass?.();
    // A notice that came before this attempt is answered by it.
    steps.takeNotice();
    try {
      await steps.attempt();
    } catch (failure) {
      if (!steps.current()) return;
      failures += 1;
      if (failures >= RENEWAL_ATTEMPTS) {
        await steps.giveUp(errorText(failure));
        return;
      }
      steps.retrying(failures);
      await steps.sleep(failures * 1000);
      if (!steps.current()) return;
      continue;
    }
    failures = 0;
    if (!steps.current() || !steps.takeNotice()) return;
  }
}
