import { beforeEach, describe, expect, it } from 'vitest';
import { installFakeBackend, jsonReply, login, makeToken, okReply } from '../test/fakeBackend';
import { importOutsideShell, signedMessages } from '../test/fakeShell';
import {
  ApiError,
  apiRequest,
  endSession,
  errorText,
  SERVICE_UNREACHABLE_MESSAGE,
  ServiceUnreachableError,
  UnreadableReplyError,
} from './client';
import { deviceProofText, sha256Hex } from './identity';

const CHALLENGE_KEY = 'delete-challenge-session';

let expiredEvents: Event[] = [];
beforeEach(() => {
  expiredEvents = [];
  const listener = (event: Event) => expiredEvents.push(event);
  window.addEventListener('auth-expired', listener);
  return () => window.removeEventListener('auth-expired', listener);
});

function sessionIsStored(): boolean {
  return localStorage.getItem('token') !== null && localStorage.getItem('phone') !== null;
}

describe('apiRequest headers', () => {
  it('puts Content-Type, the caller headers, then the bearer token, replacing a caller value', async () => {
    const token = login();
    const sent = installFakeBackend(() => okReply({ value: 1 }));
    const data = await apiRequest('/api/app/update-check', {
      headers: { 'X-Extra': 'yes', authorization: 'Bearer forged' },
    });
    expect(data).toEqual({ value: 1 });
    expect(Object.entries(sent[0].headers)).toEqual([
      ['Content-Type', 'application/json'],
      ['X-Extra', 'yes'],
      ['Authorization', `Bearer ${token}`],
    ]);
  });

  it('sends no Authorization without a stored token, and passes method, body and signal', async () => {
    const sent = installFakeBackend();
    const signal = new AbortController().signal;
    await apiRequest('/api/auth/sms-send', { method: 'POST', body: '{"phone":"1"}', signal });
    expect(sent[0]).toEqual({
      path: '/api/auth/sms-send',
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: '{"phone":"1"}',
      signal,
    });
  });

  it.each([
    ['a token without the deviceProof claim', makeToken({ userId: 'u1', deviceProof: false })],
    ['a token without a second segment', 'opaque-token'],
    ['a token whose payload is not base64 JSON', 'h.%%%.s'],
  ])('%s carries no device proof', async (_case, token) => {
    localStorage.setItem('token', token);
    const sent = installFakeBackend();
    await apiRequest('/api/user/profile');
    expect(Object.keys(sent[0].headers)).toEqual(['Content-Type', 'Authorization']);
    expect(signedMessages()).toEqual([]);
  });

  it('signs a device-bound session: method, path with its query, token hash, time, nonce', async () => {
    const token = login({ userId: 'u1', deviceId: 'dev-1', deviceProof: true });
    const sent = installFakeBackend(() => okReply({ items: [] }));
    await apiRequest('/api/backup/list?page=1&limit=50');
    const headers = sent[0].headers;
    expect(Object.keys(headers)).toEqual([
      'Content-Type',
      'Authorization',
      'X-Device-Timestamp',
      'X-Device-Nonce',
      'X-Device-Signature',
    ]);
    expect(headers['X-Device-Nonce']).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    expect(headers['X-Device-Timestamp']).toMatch(/^\d{13}$/);
    expect(headers['X-Device-Signature']).toBe('U0lHTkFUVVJF');
    expect(signedMessages()).toEqual([
      deviceProofText(
        'GET',
        '/api/backup/list?page=1&limit=50',
        await sha256Hex(token),
        headers['X-Device-Timestamp'],
        headers['X-Device-Nonce'],
      ),
    ]);
  });

  it('refuses a device-bound session outside the desktop shell without sending', async () => {
    login({ userId: 'u1', deviceProof: true });
    const sent = installFakeBackend();
    const outside = await importOutsideShell(() => import('./client'));
    await expect(outside.apiRequest('/api/user/profile')).rejects.toThrow('请使用绑定的桌面客户端访问此设备');
    expect(sent).toEqual([]);
  });
});

describe('apiRequest refusals', () => {
  it.each([
    { status: 401, body: { success: false, error: '登录已过期' }, stored: true, message: '登录已过期', ends: true },
    { status: 401, body: { success: false, error: '验证码错误' }, stored: false, message: '验证码错误', ends: false },
    { status: 200, body: { success: false, error: '未登录' }, stored: true, message: '未登录', ends: true },
    { status: 404, body: { success: false, error: '用户不存在' }, stored: true, message: '用户不存在', ends: true },
    { status: 403, body: { success: false, error: '无权限' }, stored: true, message: '无权限', ends: false },
    { status: 500, body: { success: false }, stored: true, message: '请求失败', ends: false },
    { status: 400, body: { success: false, error: null }, stored: true, message: '请求失败', ends: false },
    { status: 400, body: { success: false, error: '' }, stored: true, message: '', ends: false },
    { status: 503, body: { success: true, data: 1 }, stored: true, message: '请求失败', ends: false },
    { status: 200, body: { data: 1 }, stored: true, message: '请求失败', ends: false },
  ])('$status $body with a token stored: $stored -> "$message", session ended: $ends', async (c) => {
    if (c.stored) {
      login();
      sessionStorage.setItem(CHALLENGE_KEY, '{}');
    }
    installFakeBackend(() => jsonReply(c.body, c.status));
    const failure = await apiRequest('/api/user/profile').catch((e: unknown) => e);
    expect(failure).toBeInstanceOf(ApiError);
    expect(failure).toMatchObject({ name: 'ApiError', message: c.message, status: c.status });
    expect(expiredEvents.length).toBe(c.ends ? 1 : 0);
    if (c.stored) {
      expect(sessionIsStored()).toBe(!c.ends);
      expect(sessionStorage.getItem(CHALLENGE_KEY) !== null).toBe(!c.ends);
    }
  });

  it.each([
    ['an HTML page with 401', () => new Response('<html>Unauthorized</html>', { status: 401 }), 401],
    ['an empty 502', () => new Response('', { status: 502 }), 502],
    ['a cut-off JSON body', () => new Response('{"success":tr', { status: 200 }), 200],
  ])('a reply that is not JSON (%s) reads as one Chinese text with its status; the session stays', async (_case, answer, status) => {
    login();
    installFakeBackend(answer);
    const failure = await apiRequest('/api/user/profile').catch((e: unknown) => e);
    expect(failure).toBeInstanceOf(UnreadableReplyError);
    expect(failure).not.toBeInstanceOf(ApiError);
    expect(failure).toMatchObject({ message: `服务器返回了无法识别的响应（HTTP ${status}），请稍后重试`, status });
    expect(sessionIsStored()).toBe(true);
    expect(expiredEvents).toEqual([]);
  });

  it.each([
    ['a refused fetch', () => Promise.reject(new TypeError('Failed to fetch'))],
    ['a refused fetch in another web view', () => Promise.reject(new TypeError('NetworkError when attempting to fetch resource.'))],
    ['a body cut off by the connection', () => new Response(new ReadableStream({ start: (c) => c.error(new TypeError('network error')) }))],
  ])('a network failure (%s) reads as the one Chinese text and keeps the session', async (_case, answer) => {
    login();
    installFakeBackend(answer as () => Promise<Response>);
    const failure = await apiRequest('/api/user/profile').catch((e: unknown) => e);
    expect(failure).toBeInstanceOf(ServiceUnreachableError);
    expect(failure).not.toBeInstanceOf(ApiError);
    expect(errorText(failure)).toBe(SERVICE_UNREACHABLE_MESSAGE);
    expect(SERVICE_UNREACHABLE_MESSAGE).toMatch(/^[^A-Za-z]+$/);
    expect(sessionIsStored()).toBe(true);
    expect(expiredEvents).toEqual([]);
  });

  it("passes the caller's abort unchanged", async () => {
    login();
    const abort = new AbortController();
    const aborted = new DOMException('The user aborted a request.', 'AbortError');
    installFakeBackend(() => {
      abort.abort();
      return Promise.reject(aborted);
    });
    await expect(apiRequest('/api/device/heartbeat', { method: 'POST', signal: abort.signal })).rejects.toBe(aborted);
  });
});

describe('endSession', () => {
  it('removes token, phone and the second-factor session, then dispatches a plain auth-expired', () => {
    login();
    localStorage.setItem('backup-config', '{}');
    sessionStorage.setItem(CHALLENGE_KEY, '{}');
    endSession();
    expect(sessionIsStored()).toBe(false);
    expect(localStorage.getItem('backup-config')).toBe('{}');
    expect(sessionStorage.getItem(CHALLENGE_KEY)).toBeNull();
    expect(expiredEvents).toHaveLength(1);
    expect(expiredEvents[0]).not.toBeInstanceOf(CustomEvent);
  });
});

describe('ownership records', () => {
  it('remembers the owner of the token device before sending, even when the request fails', async () => {
    login({ userId: 'u1', deviceId: 'dev-1' }, ' 13800000000 ');
    installFakeBackend(() => jsonReply({ success: false, error: '服务器错误' }, 500));
    await expect(apiRequest('/api/backup/list')).rejects.toThrow('服务器错误');
    expect(localStorage.getItem('veltrin:device-owner:dev-1')).toBe('13800000000');
  });

  it.each([
    ['no device id claim', { userId: 'u1' }, '13800000000'],
    ['an empty device id claim', { userId: 'u1', deviceId: '' }, '13800000000'],
    ['a blank phone', { userId: 'u1', deviceId: 'dev-1' }, '   '],
  ])('writes no device owner with %s', async (_case, claims, phone) => {
    login(claims, phone);
    installFakeBackend();
    await apiRequest('/api/app/update-check');
    expect(Object.keys(localStorage).filter((key) => key.startsWith('veltrin:'))).toEqual([]);
  });

  it('keeps the account phones and the legacy device of a profile reply', async () => {
    login({ userId: 'u1' });
    installFakeBackend(() =>
      okReply({
        id: 'u1',
        phone: '13800000000',
        storagePhone: '13900000000',
        previousPhones: ['13800000000', '12345678901', 13700000000, '1370000000x', '13700000000'],
        deviceId: 'dev-9',
        legacyDevice: true,
      }),
    );
    await apiRequest('/api/user/profile');
    expect(JSON.parse(localStorage.getItem('veltrin:account-phones:u1') ?? 'null')).toEqual([
      '13800000000',
      '13900000000',
      '13700000000',
    ]);
    expect(localStorage.getItem('veltrin:legacy-device:13800000000')).toBe('dev-9');
  });

  it.each([
    ['no id', { phone: '13800000000', deviceId: 'dev-9', legacyDevice: true }, []],
    ['a device that is not legacy', { id: 'u1', phone: '13800000000', deviceId: 'dev-9', legacyDevice: false }, ['veltrin:account-phones:u1']],
  ])('a profile reply with %s writes only %j', async (_case, profile, keys) => {
    login({ userId: 'u1' });
    installFakeBackend(() => okReply(profile));
    await apiRequest('/api/user/profile');
    expect(Object.keys(localStorage).filter((key) => key.startsWith('veltrin:'))).toEqual(keys);
  });

  it.each([
    ['backups/13800000000/', { userId: 'u1', deviceId: 'dev-1' }, 'dev-1'],
    ['backups/devices/dev-1/', { userId: 'u1', deviceId: 'dev-1' }, null],
    ['backups/12345678901/', { userId: 'u1', deviceId: 'dev-1' }, null],
    ['backups/13800000000/', { userId: 'u1' }, null],
  ])('credentials with prefix %j under claims %j give the legacy device %j', async (prefix, claims, device) => {
    login(claims, '13800000000');
    installFakeBackend(() => okReply({ prefix }));
    await apiRequest('/api/oss/sts', { method: 'POST' });
    expect(localStorage.getItem('veltrin:legacy-device:13800000000')).toBe(device);
  });
});

describe('errorText', () => {
  it.each([
    [new Error('网络错误'), '网络错误'],
    [new ApiError('未登录', 401), '未登录'],
    [{ code: 'NOT_LOGGED_IN', message: '请先登录' }, '请先登录'],
    ['恢复密钥无效', '恢复密钥无效'],
    [{ message: 5 }, '[object Object]'],
    [42, '42'],
    [undefined, 'undefined'],
  ])('%j -> %j', (failure, text) => {
    expect(errorText(failure)).toBe(text);
  });
});
