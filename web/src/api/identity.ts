import { invoke, isDesktopShell } from '../desktop/framework';
import { decodeTokenPayload } from './token';

export interface DeviceIdentity {
  installationId: string;
  devicePublicKey: string;
}

export interface LoginIdentity extends DeviceIdentity {
  deviceTimestamp: string;
  deviceSignature: string;
}

const LOGIN_LABEL = 'veltrin-device-login-v1';
const REQUEST_LABEL = 'veltrin-device-request-v1';
const BACKUP_CLIENT_LABEL = 'veltrin-backup-client-v1';

// Signed texts: lines joined by LF, no LF at the end.
export function loginProofText(phone: string, installationId: string, time: string | number): string {
  return [LOGIN_LABEL, phone, installationId, String(time)].join('\n');
}

export function deviceProofText(
  method: string,
  path: string,
  tokenHash: string,
  time: string | number,
  nonce: string,
): string {
  return [REQUEST_LABEL, method.toUpperCase(), path, tokenHash, String(time), nonce].join('\n');
}

export function backupClientText(
  method: string,
  path: string,
  tokenHash: string,
  time: string | number,
  nonce: string,
  bodyHash: string,
): string {
  return [BACKUP_CLIENT_LABEL, method, path, tokenHash, String(time), nonce, bodyHash].join('\n');
}

export async function sha256Hex(text: string): Promise<string> {
  const digest = await crypto.subtle.digest('SHA-256', new TextEncoder().encode(text));
  return Array.from(new Uint8Array(digest), (byte) => byte.toString(16).padStart(2, '0')).join('');
}

function signDeviceMessage(message: string): Promise<string> {
  return invoke<string>('sign_device_message', { message });
}

let identityCache: Promise<DeviceIdentity> | null = null;

// One native call for all callers while it runs; a failure empties the slot so the next caller
// asks again.
export function getDeviceIdentityCached(): Promise<DeviceIdentity> {
  if (!identityCache) {
    const pending = invoke<DeviceIdentity>('get_device_identity');
    identityCache = pending;
    pending.catch(() => {
      if (identityCache === pending) identityCache = null;
    });
  }
  return identityCache;
}

function failureText(failure: unknown): string {
  if (typeof failure === 'string') return failure;
  if (failure instanceof Error) return failure.message;
  return String(JSON.stringify(failure));
}

const MISSING_COMMAND = /command.*(not found|unknown)|unknown.*command/i;

// Nothing in an ordinary browser, or when the native side predates device identities.
export async function buildLoginIdentity(phone: string): Promise<LoginIdentity | undefined> {
  if (!isDesktopShell) return undefined;
  try {
    const identity = await invoke<DeviceIdentity>('get_device_identity');
    const time = String(Date.now());
    const signature = await signDeviceMessage(loginProofText(phone, identity.installationId, time));
    return {
      installationId: identity.installationId,
      devicePublicKey: identity.devicePublicKey,
      deviceTimestamp: time,
      deviceSignature: signature,
    };
  } catch (failure) {
    if (MISSING_COMMAND.test(failureText(failure))) return undefined;
    throw new Error('本机设备身份读取失败，请联系管理员恢复设备');
  }
}

// Only sessions the service bound to this device carry the proof.
export async function buildDeviceProofHeaders(
  token: string | null,
  method: string,
  path: string,
): Promise<Record<string, string>> {
  if (!token || !decodeTokenPayload(token).deviceProof) return {};
  if (!isDesktopShell) throw new Error('请使用绑定的桌面客户端访问此设备');
  const time = String(Date.now());
  const nonce = crypto.randomUUID();
  const tokenHash = await sha256Hex(token);
  const signature = await signDeviceMessage(deviceProofText(method, path, tokenHash, time, nonce));
  return { 'X-Device-Timestamp': time, 'X-Device-Nonce': nonce, 'X-Device-Signature': signature };
}

// The body hash covers exactly the text that is sent.
export async function buildBackupClientHeaders(
  token: string,
  path: string,
  method: string,
  bodyText: string,
): Promise<Record<string, string>> {
  const { devicePublicKey } = await getDeviceIdentityCached();
  const time = String(Date.now());
  const nonce = crypto.randomUUID();
  const tokenHash = await sha256Hex(token);
  const bodyHash = await sha256Hex(bodyText);
  const signature = await signDeviceMessage(backupClientText(method, path, tokenHash, time, nonce, bodyHash));
  return {
    'X-Backup-Client-Key': devicePublicKey,
    'X-Backup-Client-Time': time,
    'X-Backup-Client-Nonce': nonce,
    'X-Backup-Client-Signature': signature,
  };
}
