import { clearChallengeSession } from '../auth/challenge';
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

  const response = await fetch(backendOrigin + path, { ...options, headers });
  // Not JSON, whatever the status: the parse failure is the caller's answer.
  const envelope = (await response.json()) as Envelope | null;

  if (!response.ok || envelope?.success !== true) {
    const error = envelope?.error;
    const message = error === undefined || error === null ? '请求失败' : String(error);
    if (token && (response.status === 401 || SESSION_ENDING_MESSAGES.has(message))) endSession();
    throw new ApiError(message, response.status);
  }

  rememberOwnership(path, envelope.data, phone, tokenDeviceId);
  return envelope.data as T;
}
