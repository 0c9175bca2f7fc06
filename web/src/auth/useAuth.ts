import { useCallback, useState } from 'react';
import { auth } from '../api/operations';
import { buildLoginIdentity } from '../api/identity';
import { saveChallengeSession } from '../api/challenge';
import { PHONE_KEY, TOKEN_KEY, readPhone, readToken } from '../lib/storageKeys';
import { useCountdown } from '../ui/hooks';
import { failureMessage } from './inputRules';

export type SmsPurpose = 'login' | 'register';

const RESEND_SECONDS = 60;

interface VerifyReply {
  token?: unknown;
  challengeToken?: unknown;
  challengeExpiresIn?: unknown;
}

// Stores a login reply's session and, when it came with one, its second-factor session.
function storeLogin(reply: VerifyReply, phone: string): string {
  const token = typeof reply.token === 'string' ? reply.token : '';
  if (!token) throw new Error('验证失败');
  localStorage.setItem(TOKEN_KEY, token);
  localStorage.setItem(PHONE_KEY, phone);
  if (typeof reply.challengeToken === 'string' && reply.challengeToken) {
    const raw = reply.challengeExpiresIn;
    const expiresIn = typeof raw === 'number' || raw === null ? raw : undefined;
    saveChallengeSession(reply.challengeToken, expiresIn);
  }
  return token;
}

// Sends and checks login codes for one screen; the session lives in local storage.
export function useAuth() {
  const [token, setToken] = useState<string | null>(() => readToken());
  const [phone, setPhone] = useState<string | null>(() => readPhone());
  const [isLoggedIn, setIsLoggedIn] = useState(() => readToken() !== null);
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [countdown, startCountdown] = useCountdown();

  const sendSms = useCallback(
    async (phoneNumber: string, captchaVerifyParam?: string, purpose: SmsPurpose = 'login'): Promise<void> => {
      setLoading(true);
      setError(null);
      try {
        const identity = await buildLoginIdentity(phoneNumber);
        await auth.sendSms(phoneNumber, captchaVerifyParam, identity?.installationId, purpose);
        startCountdown(RESEND_SECONDS);
      } catch (failure) {
        setError(failureMessage(failure, '发送失败'));
        throw failure;
      } finally {
        setLoading(false);
      }
    },
    [startCountdown],
  );

  // Resolves true once the session is stored; a failure only sets `error`.
  const verifySms = useCallback(async (phoneNumber: string, code: string): Promise<boolean> => {
    setLoading(true);
    setError(null);
    try {
      const identity = await buildLoginIdentity(phoneNumber);
      const reply = (await auth.verifySms(phoneNumber, code, identity)) as VerifyReply;
      const stored = storeLogin(reply ?? {}, phoneNumber);
      setToken(stored);
      setPhone(phoneNumber);
      setIsLoggedIn(true);
      return true;
    } catch (failure) {
      setError(failureMessage(failure, '验证失败'));
      return false;
    } finally {
      setLoading(false);
    }
  }, []);

  return { token, isLoggedIn, phone, loading, error, countdown, sendSms, verifySms };
}
