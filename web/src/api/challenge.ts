import { CHALLENGE_SESSION_KEY, readToken } from '../lib/storageKeys';

// The second-factor session: a challenge token held briefly, bound to the session token it was
// obtained under.
interface ChallengeSession {
  authToken: string;
  challengeToken: string;
  verifiedAt: number;
  expiresAt: number;
}

const DEFAULT_LIFETIME_SECONDS = 300;

export function clearChallengeSession(): void {
  sessionStorage.removeItem(CHALLENGE_SESSION_KEY);
}

// expiresIn in seconds: absent means 300; anything below 1 (0, null) gives one second.
export function saveChallengeSession(challengeToken: string, expiresIn?: number | null): void {
  const authToken = readToken();
  if (!authToken || !challengeToken) return;
  const seconds =
    expiresIn === undefined
      ? DEFAULT_LIFETIME_SECONDS
      : Math.max(1, typeof expiresIn === 'number' && Number.isFinite(expiresIn) ? expiresIn : 0);
  const now = Date.now();
  const session: ChallengeSession = { authToken, challengeToken, verifiedAt: now, expiresAt: now + seconds * 1000 };
  sessionStorage.setItem(CHALLENGE_SESSION_KEY, JSON.stringify(session));
}

function readSession(): Partial<ChallengeSession> | null {
  const text = sessionStorage.getItem(CHALLENGE_SESSION_KEY);
  if (text === null) return null;
  try {
    const parsed: unknown = JSON.parse(text);
    return parsed !== null && typeof parsed === 'object' ? (parsed as Partial<ChallengeSession>) : {};
  } catch {
    return {};
  }
}

function expiryOf(session: Partial<ChallengeSession>): number {
  if (typeof session.expiresAt === 'number') return session.expiresAt;
  return typeof session.verifiedAt === 'number' ? session.verifiedAt + DEFAULT_LIFETIME_SECONDS * 1000 : NaN;
}

// The cached challenge token, or null. A record that is damaged, foreign or expired is removed.
// Reading does not extend the expiry.
export function getChallengeToken(): string | null {
  const authToken = readToken();
  if (!authToken) {
    clearChallengeSession();
    return null;
  }
  const session = readSession();
  if (session === null) return null;
  const expiry = expiryOf(session);
  const valid =
    session.authToken === authToken &&
    typeof session.challengeToken === 'string' &&
    session.challengeToken !== '' &&
    Number.isFinite(expiry) &&
    Date.now() < expiry;
  if (!valid) {
    clearChallengeSession();
    return null;
  }
  return session.challengeToken as string;
}
