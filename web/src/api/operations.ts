// The backup service's endpoints, one named operation each.
import { backendOrigin } from '../lib/config';
import { readToken } from '../lib/storageKeys';
import { apiRequest } from './client';
import type { LoginIdentity } from './identity';

export interface UserProfile {
  id?: string;
  phone?: string;
  storagePhone?: string;
  previousPhones?: unknown[];
  deviceId?: string;
  legacyDevice?: boolean;
  hasEscrowedKey?: boolean;
  hasWrappedKey?: boolean;
  storageLimit?: number;
  storageUsed?: number;
  storageReserved?: number;
  // The company record (seven texts); read through the settings' own reader.
  company?: unknown;
  deviceName?: string;
  storageCode?: string;
  nickname?: string;
  [k: string]: unknown;
}

export interface StsCredentials {
  accessKeyId: string;
  accessKeySecret: string;
  securityToken: string;
  bucket: string;
  region: string;
  prefix: string;
  canWrite?: boolean;
  writeBlockReason?: string;
  uploadProtocol?: string;
  apiBase: string;
  authToken: string;
}

export interface StsInput {
  access_key_id: string;
  access_key_secret: string;
  security_token: string;
  bucket: string;
  region: string;
  prefix: string;
  api_base?: string;
  auth_token?: string;
}

export interface BackupRecord {
  id: string;
  fileName: string;
  ossKey: string;
  fileSize?: number;
  partsTotal?: number;
  status: string;
  completedAt?: string | null;
  createdAt?: string | null;
}

export interface BackupRetention {
  installationId: string;
  group: string;
}

// A registration-queue item, sent as it stands.
export interface BackupRegistration {
  id: string;
  fileName: string;
  ossKey: string;
  fileSize: number;
  checksumSha256: string;
  partsTotal: number;
  complete: boolean;
  retention?: BackupRetention;
  ownerPhone?: string;
  ownerUserId?: string;
  deviceId?: string;
  attempts?: number;
  lastError?: string;
  [k: string]: unknown;
}

export interface RegisterRecord extends Partial<LoginIdentity> {
  phone: string;
  code: string;
  nickname?: string;
  companyName?: string;
}

export interface UpdateInfo {
  version?: string;
  downloadUrl?: string;
  notes?: string;
  mandatory?: boolean;
}

const UPLOAD_PROTOCOL = 'multipart-quota-v1';

function post<T = void>(path: string, body?: unknown, headers?: Record<string, string>, signal?: AbortSignal) {
  return apiRequest<T>(path, {
    method: 'POST',
    headers,
    body: body === undefined ? undefined : JSON.stringify(body),
    signal,
  });
}

// An id as one path segment. Encoding keeps "/" and "?" inside it; a dot segment would still be
// resolved by the URL parser even when percent-encoded, so it is refused before anything is sent.
function pathSegment(id: string): string {
  if (id === '' || id === '.' || id === '..') throw new Error('记录编号无效');
  return encodeURIComponent(id);
}

function withChallenge(challengeToken: string): Record<string, string> {
  return { 'X-Challenge-Token': challengeToken };
}

export const auth = {
  sendSms(phone: string, captchaVerifyParam?: string, installationId?: string, purpose: string = 'login') {
    return post('/api/auth/sms-send', { phone, captchaVerifyParam, installationId, purpose });
  },
  verifySms(phone: string, code: string, identity?: LoginIdentity) {
    return post<{ token: string; challengeToken?: string; challengeExpiresIn?: number }>('/api/auth/sms-verify', {
      phone,
      code,
      ...identity,
    });
  },
  register(record: RegisterRecord) {
    return post<{ token: string }>('/api/auth/register', record);
  },
  challengeSend() {
    return post('/api/auth/challenge-send');
  },
  challengeVerify(code: string) {
    return post<{ challengeToken: string; expiresIn?: number }>('/api/auth/challenge-verify', { code });
  },
};

export const user = {
  getProfile() {
    return apiRequest<UserProfile>('/api/user/profile');
  },
  phoneChange: {
    send(newPhone: string, challengeToken: string) {
      return post<{ requestId: string }>('/api/user/phone/send', { newPhone }, withChallenge(challengeToken));
    },
    confirm(requestId: string, code: string, challengeToken: string) {
      return post<{ token: string; phone: string }>(
        '/api/user/phone/confirm',
        { requestId, code },
        withChallenge(challengeToken),
      );
    },
  },
  updateCompany(company: Readonly<Record<string, string>>) {
    return apiRequest<{ company?: unknown } | undefined>('/api/user/profile', { method: 'PATCH', body: JSON.stringify({ company }) });
  },
  getWrappedKey() {
    return apiRequest<{ wrappedMasterKey?: string }>('/api/user/wrapped-key');
  },
  // The record carries the master key: it is sent, never logged.
  uploadWrappedKey(record: { wrappedMasterKey: string; masterKey: string }) {
    return apiRequest<void>('/api/user/wrapped-key', { method: 'PUT', body: JSON.stringify(record) });
  },
  recoverEscrowedKey(challengeToken: string) {
    return post<{ masterKey: string }>('/api/user/wrapped-key/recover', undefined, withChallenge(challengeToken));
  },
};

export const device = {
  heartbeat(report: unknown, signal?: AbortSignal) {
    return post('/api/device/heartbeat', report, undefined, signal);
  },
  list() {
    return apiRequest<{ devices?: unknown[]; clients?: unknown[] }>('/api/device/list');
  },
  async revoke(id: string, challengeToken: string) {
    return post(`/api/device/${pathSegment(id)}/revoke`, undefined, withChallenge(challengeToken));
  },
};

const WRITE_BLOCK_MESSAGES = new Map([
  ['quota_baseline_pending', '服务端正在核实存储容量，上传暂时关闭；请稍后重试'],
  ['quota_cutover_pending', '服务端正在完成上传切换，上传暂时关闭；请稍后重试'],
  ['quota_verification_failed', '暂时无法核实云端容量，上传已暂停；请稍后重试'],
  ['storage_full', '存储空间已满，请释放空间或升级套餐'],
]);

// Why an upload may not start with these credentials, or null when it may.
function writeRefusal(credentials: Partial<StsCredentials>): string | null {
  if (credentials.canWrite === false) {
    return WRITE_BLOCK_MESSAGES.get(credentials.writeBlockReason ?? '') ?? '当前无法上传，请稍后重试';
  }
  // The native upload reserves capacity through the upload endpoint before it sends parts.
  if (credentials.uploadProtocol !== UPLOAD_PROTOCOL) return '服务端尚未支持容量预留，请升级服务端后再上传';
  return null;
}

export const oss = {
  // A download sends the token of its second factor, so the service can hold reads to it.
  async getSts(requireWrite = false, challengeToken?: string): Promise<StsCredentials> {
    const headers = challengeToken ? withChallenge(challengeToken) : undefined;
    const data = (await post<Partial<StsCredentials> | undefined>('/api/oss/sts', undefined, headers)) ?? {};
    if (requireWrite) {
      const refusal = writeRefusal(data);
      if (refusal !== null) throw new Error(refusal);
    }
    return { ...data, apiBase: backendOrigin, authToken: readToken() ?? '' } as StsCredentials;
  },
};

export function toDownloadStsInput(c: StsCredentials): StsInput {
  return {
    access_key_id: c.accessKeyId,
    access_key_secret: c.accessKeySecret,
    security_token: c.securityToken,
    bucket: c.bucket,
    region: c.region,
    prefix: c.prefix,
  };
}

export function toStsInput(c: StsCredentials): StsInput {
  return { ...toDownloadStsInput(c), api_base: c.apiBase, auth_token: c.authToken };
}

export const backup = {
  register(item: BackupRegistration) {
    return post<{ backupId: string }>('/api/backup/register', item);
  },
  complete(backupId: string) {
    return apiRequest<void>('/api/backup/complete', { method: 'PATCH', body: JSON.stringify({ backupId }) });
  },
  list(page = 1, limit = 20) {
    const path = `/api/backup/list?page=${page}&limit=${limit}`;
    return apiRequest<{ items?: BackupRecord[]; retention?: unknown }>(path);
  },
  async delete(id: string, challengeToken: string) {
    return apiRequest<void>(`/api/backup/${pathSegment(id)}`, {
      method: 'DELETE',
      headers: withChallenge(challengeToken),
    });
  },
};

export const app = {
  checkUpdate() {
    return apiRequest<UpdateInfo>('/api/app/update-check');
  },
};

export const notify = {
  backupFailure(report: Record<string, unknown>) {
    return post('/api/notify/backup-failure', report);
  },
};
