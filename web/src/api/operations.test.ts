import { describe, expect, it, vi } from 'vitest';
import { backendOrigin } from '../lib/config';
import { installFakeBackend, login, okReply } from '../test/fakeBackend';
import { IDENTITY, signedMessages } from '../test/fakeShell';
import { ApiError } from './client';
import { backupClientText, sha256Hex } from './identity';
import {
  app,
  auth,
  backup,
  device,
  notify,
  oss,
  toDownloadStsInput,
  toStsInput,
  user,
  type BackupRegistration,
  type StsCredentials,
} from './operations';

const UPLOAD_READY = { uploadProtocol: 'multipart-quota-v1' };

describe('the API table', () => {
  const identity = { ...IDENTITY, deviceTimestamp: '1', deviceSignature: 'S' };
  const cases: [string, () => Promise<unknown>, string | undefined, string, unknown, string | undefined][] = [
    ['auth.sendSms', () => auth.sendSms('13800000000', 'cap', 'inst'), 'POST', '/api/auth/sms-send', { phone: '13800000000', captchaVerifyParam: 'cap', installationId: 'inst', purpose: 'login' }, undefined],
    ['auth.sendSms register', () => auth.sendSms('13800000000', undefined, undefined, 'register'), 'POST', '/api/auth/sms-send', { phone: '13800000000', purpose: 'register' }, undefined],
    ['auth.verifySms', () => auth.verifySms('13800000000', '123456', identity), 'POST', '/api/auth/sms-verify', { phone: '13800000000', code: '123456', ...identity }, undefined],
    ['auth.verifySms in a browser', () => auth.verifySms('13800000000', '123456'), 'POST', '/api/auth/sms-verify', { phone: '13800000000', code: '123456' }, undefined],
    ['auth.register', () => auth.register({ phone: '13800000000', code: '1', nickname: 'n', companyName: 'c', ...identity }), 'POST', '/api/auth/register', { phone: '13800000000', code: '1', nickname: 'n', companyName: 'c', ...identity }, undefined],
    ['auth.challengeSend', () => auth.challengeSend(), 'POST', '/api/auth/challenge-send', undefined, undefined],
    ['auth.challengeVerify', () => auth.challengeVerify('123456'), 'POST', '/api/auth/challenge-verify', { code: '123456' }, undefined],
    ['user.getProfile', () => user.getProfile(), undefined, '/api/user/profile', undefined, undefined],
    ['user.phoneChange.send', () => user.phoneChange.send('13900000000', 'ct'), 'POST', '/api/user/phone/send', { newPhone: '13900000000' }, 'ct'],
    ['user.phoneChange.confirm', () => user.phoneChange.confirm('r1', '123456', 'ct'), 'POST', '/api/user/phone/confirm', { requestId: 'r1', code: '123456' }, 'ct'],
    ['user.updateCompany', () => user.updateCompany({ companyName: 'Acme' }), 'PATCH', '/api/user/profile', { company: { companyName: 'Acme' } }, undefined],
    ['user.getWrappedKey', () => user.getWrappedKey(), undefined, '/api/user/wrapped-key', undefined, undefined],
    ['user.uploadWrappedKey', () => user.uploadWrappedKey({ wrappedMasterKey: 'W', masterKey: 'M' }), 'PUT', '/api/user/wrapped-key', { wrappedMasterKey: 'W', masterKey: 'M' }, undefined],
    ['user.recoverEscrowedKey', () => user.recoverEscrowedKey('ct'), 'POST', '/api/user/wrapped-key/recover', undefined, 'ct'],
    ['device.list', () => device.list(), undefined, '/api/device/list', undefined, undefined],
    ['device.revoke', () => device.revoke('a/b?c', 'ct'), 'POST', '/api/device/a%2Fb%3Fc/revoke', undefined, 'ct'],
    ['oss.getSts', () => oss.getSts(), 'POST', '/api/oss/sts', undefined, undefined],
    ['oss.getSts for a download', () => oss.getSts(false, 'ct'), 'POST', '/api/oss/sts', undefined, 'ct'],
    ['backup.complete', () => backup.complete('b1'), 'PATCH', '/api/backup/complete', { backupId: 'b1' }, undefined],
    ['backup.list', () => backup.list(), undefined, '/api/backup/list?page=1&limit=20', undefined, undefined],
    ['backup.list 1, 50', () => backup.list(1, 50), undefined, '/api/backup/list?page=1&limit=50', undefined, undefined],
    ['backup.delete', () => backup.delete('x/../y?z', 'ct'), 'DELETE', '/api/backup/x%2F..%2Fy%3Fz', undefined, 'ct'],
    ['app.checkUpdate', () => app.checkUpdate(), undefined, '/api/app/update-check', undefined, undefined],
    ['notify.backupFailure', () => notify.backupFailure({ recipients: ['a@b.c'], error: 'e', test: true }), 'POST', '/api/notify/backup-failure', { recipients: ['a@b.c'], error: 'e', test: true }, undefined],
  ];

  it.each(cases)('%s', async (_name, call, method, path, body, challenge) => {
    const sent = installFakeBackend();
    await call();
    expect(sent).toHaveLength(1);
    expect(sent[0].method).toBe(method);
    expect(sent[0].path).toBe(path);
    expect(sent[0].body === undefined ? undefined : JSON.parse(sent[0].body)).toEqual(body);
    expect(sent[0].headers['X-Challenge-Token']).toBe(challenge);
  });

  it.each([
    ['backup.delete ".."', () => backup.delete('..', 'ct')],
    ['backup.delete ""', () => backup.delete('', 'ct')],
    ['device.revoke "."', () => device.revoke('.', 'ct')],
  ])('%s is refused before anything is sent', async (_name, call) => {
    const sent = installFakeBackend();
    await expect(call()).rejects.toThrow('记录编号无效');
    expect(sent).toEqual([]);
  });
});

describe('backup-client signature', () => {
  const item: BackupRegistration = {
    id: 'backups/devices/d1/备份_x/:task-1',
    fileName: '备份_x',
    ossKey: 'backups/devices/d1/备份_x/',
    fileSize: 10,
    checksumSha256: 'task-1',
    partsTotal: 1,
    complete: true,
  };
  const CLIENT_HEADERS = ['X-Backup-Client-Key', 'X-Backup-Client-Time', 'X-Backup-Client-Nonce', 'X-Backup-Client-Signature'];

  it('signs every heartbeat over the exact body, after the device proof', async () => {
    vi.useFakeTimers({ toFake: ['Date'] });
    vi.setSystemTime(1714550400000);
    const token = login({ userId: 'u1', deviceId: 'dev-1', deviceProof: true });
    const sent = installFakeBackend();
    const signal = new AbortController().signal;
    await device.heartbeat({ deviceName: '桌面设备', tasks: [] }, signal);

    const headers = sent[0].headers;
    expect(Object.keys(headers)).toEqual([
      'Content-Type',
      'Authorization',
      'X-Device-Timestamp',
      'X-Device-Nonce',
      'X-Device-Signature',
      ...CLIENT_HEADERS,
    ]);
    expect(sent[0].signal).toBe(signal);
    expect(headers['X-Backup-Client-Key']).toBe(IDENTITY.devicePublicKey);
    expect(headers['X-Backup-Client-Time']).toBe('1714550400000');
    expect(signedMessages()[1]).toBe(
      backupClientText(
        'POST',
        '/api/device/heartbeat',
        await sha256Hex(token),
        '1714550400000',
        headers['X-Backup-Client-Nonce'],
        await sha256Hex(sent[0].body ?? ''),
      ),
    );
    expect(headers['X-Backup-Client-Nonce']).not.toBe(headers['X-Device-Nonce']);
  });

  it('hashes the empty text as the token of a heartbeat without a session', async () => {
    const sent = installFakeBackend();
    await device.heartbeat({ deviceName: '桌面设备' });
    expect(sent[0].headers.Authorization).toBeUndefined();
    expect(signedMessages()[0].split('\n')[3]).toBe('e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855');
  });

  it.each([
    ['without retention', item, false],
    ['with a null retention', { ...item, retention: null }, false],
    ['with retention', { ...item, retention: { installationId: IDENTITY.installationId, group: 'g1' } }, true],
  ])('backup.register %s signed: %s', async (_case, registration, signed) => {
    login();
    const sent = installFakeBackend(() => okReply({ backupId: 'b1' }));
    await expect(backup.register(registration as BackupRegistration)).resolves.toEqual({ backupId: 'b1' });
    expect(CLIENT_HEADERS.every((name) => name in sent[0].headers)).toBe(signed);
    expect(JSON.parse(sent[0].body ?? '')).toEqual(registration);
  });
});

describe('oss.getSts', () => {
  const credentials = {
    accessKeyId: 'AK',
    accessKeySecret: 'SK',
    securityToken: 'ST',
    bucket: 'bucket',
    region: 'region',
    prefix: 'backups/devices/dev-1/',
  };

  it.each([
    ['quota_baseline_pending', '服务端正在核实存储容量，上传暂时关闭；请稍后重试'],
    ['quota_cutover_pending', '服务端正在完成上传切换，上传暂时关闭；请稍后重试'],
    ['quota_verification_failed', '暂时无法核实云端容量，上传已暂停；请稍后重试'],
    ['storage_full', '存储空间已满，请释放空间或升级套餐'],
    ['maintenance', '当前无法上传，请稍后重试'],
    ['constructor', '当前无法上传，请稍后重试'],
    [undefined, '当前无法上传，请稍后重试'],
  ])('refuses an upload blocked for %j with %j', async (reason, message) => {
    login();
    installFakeBackend(() => okReply({ ...credentials, ...UPLOAD_READY, canWrite: false, writeBlockReason: reason }));
    const failure = await oss.getSts(true).catch((e: unknown) => e);
    expect(failure).toBeInstanceOf(Error);
    expect(failure).not.toBeInstanceOf(ApiError);
    expect((failure as Error).message).toBe(message);
  });

  it.each([
    ['absent', { canWrite: true }],
    ['another protocol', { canWrite: true, uploadProtocol: 'multipart-v0' }],
    ['absent, canWrite absent', {}],
  ])('refuses an upload when the protocol is %s', async (_case, extra) => {
    login();
    installFakeBackend(() => okReply({ ...credentials, ...extra }));
    await expect(oss.getSts(true)).rejects.toThrow('服务端尚未支持容量预留，请升级服务端后再上传');
  });

  it.each([
    ['canWrite absent', { ...UPLOAD_READY }, true],
    ['blocked, for a download', { canWrite: false, writeBlockReason: 'storage_full' }, false],
    ['no protocol, for a download', {}, false],
  ])('hands out credentials: %s', async (_case, extra, requireWrite) => {
    const token = login();
    installFakeBackend(() => okReply({ ...credentials, ...extra }));
    await expect(oss.getSts(requireWrite)).resolves.toEqual({ ...credentials, ...extra, apiBase: backendOrigin, authToken: token });
  });

  it('hands out "" as the token when none is stored', async () => {
    installFakeBackend(() => okReply({ ...credentials, ...UPLOAD_READY }));
    expect((await oss.getSts(true)).authToken).toBe('');
  });

  it('maps credentials to the native argument: eight keys, or six for a download', () => {
    const full: StsCredentials = { ...credentials, canWrite: true, apiBase: 'https://api.example', authToken: 'tok' };
    const six = {
      access_key_id: 'AK',
      access_key_secret: 'SK',
      security_token: 'ST',
      bucket: 'bucket',
      region: 'region',
      prefix: 'backups/devices/dev-1/',
    };
    expect(toStsInput(full)).toEqual({ ...six, api_base: 'https://api.example', auth_token: 'tok' });
    expect(toDownloadStsInput(full)).toEqual(six);
  });
});
