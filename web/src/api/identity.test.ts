import { describe, expect, it, vi } from 'vitest';
import { IDENTITY, callsOf, importOutsideShell, nativeCommands, signedMessages } from '../test/fakeShell';
import {
  backupClientText,
  buildLoginIdentity,
  deviceProofText,
  getDeviceIdentityCached,
  loginProofText,
  sha256Hex,
} from './identity';

describe('signed texts', () => {
  it('are LF-joined lines with the label first and no LF at the end', () => {
    expect(loginProofText('13800000000', 'inst', 1714550400000)).toBe(
      'veltrin-device-login-v1\n13800000000\ninst\n1714550400000',
    );
    expect(deviceProofText('get', '/api/backup/list?page=1&limit=50', 'th', '1714550400000', 'n-1')).toBe(
      'veltrin-device-request-v1\nGET\n/api/backup/list?page=1&limit=50\nth\n1714550400000\nn-1',
    );
    expect(backupClientText('post', '/api/device/heartbeat', 'th', 1714550400000, 'n-1', 'bh')).toBe(
      'veltrin-backup-client-v1\npost\n/api/device/heartbeat\nth\n1714550400000\nn-1\nbh',
    );
  });

  it.each([
    ['', 'e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855'],
    ['abc', 'ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad'],
    ['中', 'a567bdaa11367f260f0708391f4d10766b5962f565d9e432f17981a3584fe1e2'],
  ])('sha256Hex(%j) hashes the UTF-8 bytes', async (text, hex) => {
    expect(await sha256Hex(text)).toBe(hex);
  });
});

describe('getDeviceIdentityCached', () => {
  it('shares one pending call, forgets a failure and keeps a success', async () => {
    const failure = { code: 'STORE_ERROR', message: '设备身份文件损坏' };
    nativeCommands.set('get_device_identity', () => Promise.reject(failure));
    const first = [getDeviceIdentityCached(), getDeviceIdentityCached()];
    await expect(first[0]).rejects.toEqual(failure);
    await expect(first[1]).rejects.toEqual(failure);
    expect(callsOf('get_device_identity')).toHaveLength(1);

    nativeCommands.set('get_device_identity', () => ({ ...IDENTITY }));
    await expect(getDeviceIdentityCached()).resolves.toEqual(IDENTITY);
    await expect(getDeviceIdentityCached()).resolves.toEqual(IDENTITY);
    expect(callsOf('get_device_identity')).toHaveLength(2);
  });
});

describe('buildLoginIdentity', () => {
  it('reads the identity afresh and signs phone, installation id and time', async () => {
    vi.useFakeTimers({ toFake: ['Date'] });
    vi.setSystemTime(1714550400000);
    const identity = await buildLoginIdentity('13800000000');
    await buildLoginIdentity('13800000000');
    expect(identity).toEqual({ ...IDENTITY, deviceTimestamp: '1714550400000', deviceSignature: 'U0lHTkFUVVJF' });
    expect(callsOf('get_device_identity')).toHaveLength(2);
    expect(signedMessages()[0]).toBe(`veltrin-device-login-v1\n13800000000\n${IDENTITY.installationId}\n1714550400000`);
  });

  it.each([
    ['identity command unknown to the native side', 'get_device_identity', 'command not found: get_device_identity', undefined],
    ['signing command unknown', 'sign_device_message', { code: 'INTERNAL_ERROR', message: 'Unknown command' }, undefined],
    ['identity unreadable', 'get_device_identity', { code: 'STORE_ERROR', message: '设备身份文件损坏' }, 'fails'],
    ['signing refused', 'sign_device_message', { code: 'CRYPTO_ERROR', message: '设备签名请求无效' }, 'fails'],
  ])('%s: %s refused with %j', async (_case, command, refusal, outcome) => {
    nativeCommands.set(command, () => Promise.reject(refusal));
    const result = buildLoginIdentity('13800000000');
    if (outcome === 'fails') await expect(result).rejects.toThrow('本机设备身份读取失败，请联系管理员恢复设备');
    else await expect(result).resolves.toBeUndefined();
  });

  it('gives nothing outside the desktop shell', async () => {
    const outside = await importOutsideShell(() => import('./identity'));
    await expect(outside.buildLoginIdentity('13800000000')).resolves.toBeUndefined();
  });
});
