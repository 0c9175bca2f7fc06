import { useCallback, useRef, useState } from 'react';
import { errorText } from '../api/client';
import { user } from '../api/operations';
import type { UserProfile } from '../api/operations';
import { clearChallengeSession } from '../api/challenge';
import { PHONE_KEY, TOKEN_KEY, readToken } from '../lib/storageKeys';
import { decideKeyScreen, fetchProfile, importKeyFlow, lockQuietly, recoverFromEscrow } from './keyFlow';
import type { Screen } from './keyFlow';

// The root's screen and the decisions that bring this computer to an unlocked key.
export function useKeySetup() {
  const [screen, setScreen] = useState<Screen>('checking');
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState<string | null>(null);

  // Every screen change by the user or the session bumps the generation, so a decision that
  // was overtaken (logout, auth-expired) cannot move the page afterwards.
  const generation = useRef(0);
  const running = useRef<{ generation: number; decision: Promise<void> } | null>(null);

  const moveTo = useCallback((next: Screen) => {
    generation.current += 1;
    setScreen(next);
  }, []);

  // Reads the account and decides the key screen; one decision at a time.
  const decide = useCallback((): Promise<void> => {
    if (running.current && running.current.generation === generation.current) return running.current.decision;
    const own = generation.current;
    const current = () => generation.current === own;
    const decision = (async () => {
      setError(null);
      let profile: UserProfile | null;
      try {
        profile = await fetchProfile(() => {
          if (current()) setScreen('login');
        });
      } catch {
        if (current()) setScreen('login');
        return;
      }
      try {
        const next = await decideKeyScreen(profile);
        if (current()) setScreen(next);
      } catch (failure) {
        if (current()) {
          setError(errorText(failure));
          setScreen('login');
        }
      }
    })();
    const entry = { generation: own, decision };
    running.current = entry;
    void decision.finally(() => {
      if (running.current === entry) running.current = null;
    });
    return decision;
  }, []);

  const checkSetup = useCallback(async () => {
    if (!readToken()) {
      setScreen('login');
      return;
    }
    await decide();
  }, [decide]);

  const onLoginSuccess = useCallback(() => decide(), [decide]);

  const logoutApp = useCallback(async () => {
    generation.current += 1;
    await lockQuietly();
    localStorage.removeItem(TOKEN_KEY);
    localStorage.removeItem(PHONE_KEY);
    clearChallengeSession();
    setError(null);
    moveTo('login');
  }, [moveTo]);

  const requireLogin = useCallback(() => {
    setError(null);
    clearChallengeSession();
    moveTo('login');
  }, [moveTo]);

  const importKey = useCallback(async (recoveryKey: string) => {
    setLoading(true);
    setError(null);
    try {
      setScreen(await importKeyFlow(recoveryKey));
    } catch (failure) {
      setError(errorText(failure));
    } finally {
      setLoading(false);
    }
  }, []);

  const recoverDeviceKey = useCallback(async (challengeToken: string) => {
    setLoading(true);
    setError(null);
    try {
      const profile = (await user.getProfile()) ?? {};
      setScreen(await recoverFromEscrow(profile, challengeToken));
    } catch (failure) {
      setError(errorText(failure));
    } finally {
      setLoading(false);
    }
  }, []);

  const goToRegister = useCallback(() => {
    setError(null);
    moveTo('register');
  }, [moveTo]);

  const goToLogin = useCallback(() => {
    setError(null);
    moveTo('login');
  }, [moveTo]);

  return {
    screen,
    loading,
    error,
    checkSetup,
    onLoginSuccess,
    logoutApp,
    requireLogin,
    importKey,
    recoverDeviceKey,
    goToRegister,
    goToLogin,
  };
}
