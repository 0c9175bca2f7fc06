// A stand-in for the backup service behind the page's fetch: records every request and answers
// with what the test says.
import { vi } from 'vitest';
import { backendOrigin } from '../lib/config';

export interface SentRequest {
  path: string;
  method?: string;
  headers: Record<string, string>;
  body?: string;
  signal?: AbortSignal;
}

export type Answer = (request: SentRequest) => Response | Promise<Response>;

export function jsonReply(body: unknown, status = 200): Response {
  return new Response(JSON.stringify(body), { status, headers: { 'Content-Type': 'application/json' } });
}

export function okReply(data?: unknown): Response {
  return jsonReply({ success: true, data });
}

export function installFakeBackend(answer: Answer = () => okReply()): SentRequest[] {
  const sent: SentRequest[] = [];
  vi.stubGlobal('fetch', async (url: string, init: RequestInit = {}) => {
    if (!url.startsWith(backendOrigin + '/')) throw new TypeError(`unexpected address ${url}`);
    const request: SentRequest = {
      path: url.slice(backendOrigin.length),
      method: init.method,
      headers: { ...(init.headers as Record<string, string>) },
      body: init.body as string | undefined,
      signal: init.signal ?? undefined,
    };
    sent.push(request);
    return answer(request);
  });
  return sent;
}

function base64Url(bytes: Uint8Array): string {
  return btoa(String.fromCharCode(...bytes)).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
}

// A session token shaped like the service's: header, claims, signature, base64url without padding.
export function makeToken(claims: Record<string, unknown>): string {
  const encode = (value: unknown) => base64Url(new TextEncoder().encode(JSON.stringify(value)));
  return `${encode({ alg: 'HS256', typ: 'JWT' })}.${encode(claims)}.c2lnbmF0dXJl`;
}

export function login(claims: Record<string, unknown> = { userId: 'u1' }, phone = '13800000000'): string {
  const token = makeToken(claims);
  localStorage.setItem('token', token);
  localStorage.setItem('phone', phone);
  return token;
}
