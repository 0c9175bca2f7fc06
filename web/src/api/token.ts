// The session token is a JSON Web Token. The page only reads its claims; the service verifies it.

export type TokenClaims = Record<string, unknown>;

export function decodeTokenPayload(token: string | null | undefined): TokenClaims {
  if (!token) return {};
  const segments = token.split('.');
  if (segments.length < 2) return {};
  try {
    const base64 = segments[1].replace(/-/g, '+').replace(/_/g, '/');
    const padded = base64 + '='.repeat((4 - (base64.length % 4)) % 4);
    // atob yields one character per byte; the claims the page reads are ASCII.
    const claims: unknown = JSON.parse(atob(padded));
    return claims !== null && typeof claims === 'object' && !Array.isArray(claims) ? (claims as TokenClaims) : {};
  } catch {
    return {};
  }
}

// A claim that is a non-empty text, else null.
export function textClaim(claims: TokenClaims, name: string): string | null {
  const value = claims[name];
  return typeof value === 'string' && value !== '' ? value : null;
}
