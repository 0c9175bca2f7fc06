import { clearChallengeSession } from './challenge';
import { backendOrigin } from '../lib/config';
import {
  PHONE_KEY,
  TOKEN_KEY,
  accountPhonesKey,
  deviceOwnerKey,
  legacyDeviceKey,
  readPhone,
  readToken,
} from '../lib/storageKeys';
import { AUTH_EXPIRED, dispatchWindowEvent } from '../lib/windowEvents';
import { buildBackupClientHeaders, buildDeviceProofHeaders } from './identity';
import { decodeTokenPayload, textClaim } from './token';

export { decodeTokenPayload } from './token';

// A request the service refused: its `error` text and the HTTP status.
export class ApiError extends Error {
  readonly status: number;

  constructor(message: string, status: number) {
    super(message);
    this.name = 'ApiError';
    this.status = status;
  }
}

// Reaching the service failed (refused, no route, no name, reset, cut off mid-answer): there is no
// answer of the service, so nothing about the session follows from it. The web view's own texts
// ("Failed to fetch", "NetworkError ...") are English and say nothing a user can act on.
export const SERVICE_UNREACHABLE_MESSAGE = '无法连接服务器，请检查网络连接后重试';

export class ServiceUnreachableError extends Error {
  readonly failure: unknown;

  constructor(failure: unknown) {
    super(SERVICE_UNREACHABLE_MESSAGE);
    this.name = 'ServiceUnreachableError';
    this.failure = failure;
  }
}

export function unreadableReplyMessage(status: number): string {
  return `服务器返回了无法识别的响应（HTTP ${status}），请稍后重试`;
}

// An answer that is not the service's JSON envelope, such as a gateway's error page.
export class UnreadableReplyError extends Error {
  readonly status: number;

  constructor(status: number) {
    super(unreadableReplyMessage(status));
    this.name = 'UnreadableReplyError';
    this.status = status;
  }
}

export interface RequestOptions {
  method?: string;
  headers?: Record<string, string>;
  body?: string;
  signal?: AbortSignal;
}

interface Envelope {
  success?: unknown;
  data?: unknown;
  error?: unknown;
}

const MOBILE_PHONE = /^1[3-9]\d{9}$/;
const LEGACY_PREFIX = /^backups\/1[3-9]\d{9}\/$/;
const SESSION_ENDING_MESSAGES = new Set(['未登录', '用户不存在']);

// Removes the stored session and tells the page root to show the login screen.
export function endSession(): void {
  localStorage.removeItem(TOKEN_KEY);
  localStorage.removeItem(PHONE_KEY);
  clearChallengeSession();
  dispatchWindowEvent(AUTH_EXPIRED);
}

export function errorText(failure: unknown): string {
  if (failure instanceof Error) return failure.message;
  if (failure !== null && typeof failure === 'object') {
    const message = (failure as { message?: unknown }).message;
    if (typeof message === 'string') return message;
  }
  return String(failure);
}

function isMobilePhone(value: unknown): value is string {
  return typeof value === 'string' && MOBILE_PHONE.test(value);
}

function rememberDeviceOwner(phone: string | null, deviceId: string | null): void {
  const trimmed = phone?.trim() ?? '';
  if (trimmed !== '' && deviceId) localStorage.setItem(deviceOwnerKey(deviceId), trimmed);
}

function assembleHeaders(token: string | null, extra: Record<string, string> = {}): Record<string, string> {
  const headers: Record<string, string> = { 'Content-Type': 'application/json', ...extra };
  if (token) {
    for (const name of Object.keys(headers)) {
      if (name.toLowerCase() === 'authorization') delete headers[name];
    }
    headers.Authorization = `Bearer ${token}`;
  }
  return headers;
}

function carriesRetention(body: string | undefined): boolean {
  if (typeof body !== 'string') return false;
  try {
    return Boolean((JSON.parse(body) as { retention?: unknown } | null)?.retention);
  } catch {
    return false;
  }
}

function needsBackupClientSignature(path: string, body: string | undefined): boolean {
  return path === '/api/device/heartbeat' || (path === '/api/backup/register' && carriesRetention(body));
}

// The profile and the credential replies tie backups to accounts, phones and devices.
function rememberOwnership(
  path: string,
  data: unknown,
  storedPhone: string | null,
  tokenDeviceId: string | null,
): void {
  if (data === null || typeof data !== 'object') return;
  const record = data as Record<string, unknown>;
  if (path === '/api/user/profile' && record.id) {
    const previous = Array.isArray(record.previousPhones) ? record.previousPhones : [];
    const phones = [...new Set([record.phone, record.storagePhone, ...previous].filter(isMobilePhone))];
    localStorage.setItem(accountPhonesKey(String(record.id)), JSON.stringify(phones));
    if (record.deviceId && record.legacyDevice && typeof record.phone === 'string' && record.phone !== '') {
      localStorage.setItem(legacyDeviceKey(record.phone), String(record.deviceId));
    }
  } else if (path === '/api/oss/sts') {
    const prefix = record.prefix;
    if (typeof prefix === 'string' && LEGACY_PREFIX.test(prefix) && tokenDeviceId && storedPhone) {
      localStorage.setItem(legacyDeviceKey(storedPhone), tokenDeviceId);
    }
  }
}

// The answer and its parsed body. A caller's abort passes unchanged: it is no failure to report.
async function exchange(url: string, init: RequestInit): Promise<{ response: Response; body: Envelope | null }> {
  let response: Response;
  let text: string;
  try {
    response = await fetch(url, init);
    text = await response.text();
  } catch (failure) {
    if (init.signal?.aborted) throw failure;
    throw new ServiceUnreachableError(failure);
  }
  try {
    return { response, body: JSON.parse(text) as Envelope | null };
  } catch {
    // Whatever the status, 401 included: the session stays, as the service said nothing.
    throw new UnreadableReplyError(response.status);
  }
}

// One call of the backup service: the stored session's token and device signatures go along, the
// reply envelope is unwrapped into its data or an ApiError. The token is read once, at the start;
// only that reading decides whether a refusal ends the session.
export async function apiRequest<T = unknown>(path: string, options: RequestOptions = {}): Promise<T> {
  const token = readToken();
  const phone = readPhone();
  const tokenDeviceId = textClaim(decodeTokenPayload(token), 'deviceId');
  rememberDeviceOwner(phone, tokenDeviceId);

  const headers = assembleHeaders(token, options.headers);
  Object.assign(headers, await buildDeviceProofHeaders(token, options.method ?? 'GET', path));
  if (needsBackupClientSignature(path, options.body)) {
    Object.assign(
      headers,
      await buildBackupClientHeaders(token ?? '', path, options.method ?? 'POST', options.body ?? ''),
    );
  }

  const { response, body: reply } = await exchange(backendOrigin + path, { ...options, headers });
  if (!response.ok || reply?.success !== true) {
    const error = reply?.error;
    const message = error === undefined || error === null ? '请求失败' : String(error);
    if (token && (response.status === 401 || SESSION_ENDING_MESSAGES.has(message))) endSession();
    throw new ApiError(message, response.status);
  }

  rememberOwnership(path, reply.data, phone, tokenDeviceId);
  return reply.data as T;
}
