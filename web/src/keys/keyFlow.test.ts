import { describe, expect, it } from 'vitest';
import { ApiError } from '../api/client';
import type { UserProfile } from '../api/operations';
import { importOutsideShell } from '../test/fakeShell';
import {
  ACCOUNT_UNAVAILABLE,
  decideKeyScreen,
  fetchProfile,
  importKeyFlow,
  lockQuietly,
  type KeyFlowDeps,
  type Screen,
} from './keyFlow';

type Step = (args?: unknown) => unknown;

interface Setup {
  localKey?: boolean;
  challengeToken?: string | null;
  steps?: Record<string, Step>;
}

// The native key commands, the backend calls and the second-factor cache, each logged by name.
function fakeDeps({ localKey = false, challengeToken = 'ct', steps = {} }: Setup = {}) {
  const log: string[] = [];
  const args: [string, unknown][] = [];
  const behaviour: Record<string, Step> = {
    check_setup: () => localKey,
    unlock_device_key: () => null,
    setup_device_key: () => ({ recoveryKey: 'R', wrappedMasterKey: 'W-new' }),
    export_wrapped_key: () => 'W',
    export_master_key_for_escrow: () => 'M',
    recover_escrowed_key: () => ({ recoveryKey: 'R', wrappedMasterKey: 'W-recovered' }),
    import_wrapped_key: () => ({ recoveryKey: 'R', wrappedMasterKey: 'W-imported' }),
    clear_device_key: () => null,
    lock: () => null,
    getProfile: () => ({ id: 'u1' }),
    getWrappedKey: () => ({ wrappedMasterKey: 'WRAPPED' }),
    uploadWrappedKey: () => undefined,
    recoverEscrowedKey: () => ({ masterKey: 'MASTER' }),
    ...steps,
  };
  const run = async (name: string, value?: unknown) => {
    log.push(name);
    args.push([name, value]);
    return behaviour[name](value);
  };
  const deps: KeyFlowDeps = {
    invokeKeyCommand: <T,>(command: string, commandArgs?: Record<string, unknown>) => run(command, commandArgs) as Promise<T>,
    user: {
      getProfile: () => run('getProfile') as Promise<UserProfile>,
      getWrappedKey: () => run('getWrappedKey') as Promise<{ wrappedMasterKey?: string }>,
      uploadWrappedKey: (record) => run('uploadWrappedKey', record) as Promise<void>,
      recoverEscrowedKey: (token) => run('recoverEscrowedKey', token) as Promise<{ masterKey: string }>,
    },
    getChallengeToken: () => {
      log.push('getChallengeToken');
      return challengeToken;
    },
    clearChallengeSession: () => {
      log.push('clearChallengeSession');
    },
  };
  return { deps, log, args };
}

const refuse = (failure: unknown) => () => Promise.reject(failure);
const never = () => new Promise(() => undefined);
const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

async function outcome(promise: Promise<unknown>): Promise<unknown> {
  return promise.then(
    (value) => value,
    (failure: unknown) => ({ error: failure instanceof Error ? failure.message : failure }),
  );
}

const ESCROW = ['export_wrapped_key', 'export_master_key_for_escrow', 'uploadWrappedKey'];
const RECOVERY = ['getChallengeToken', 'recoverEscrowedKey', 'recover_escrowed_key', ...ESCROW, 'clearChallengeSession'];
const UNLOCK_REFUSED = { code: 'STORE_ERROR', message: '本机密钥不属于当前账号，请使用恢复密钥同步' };
const UPLOAD_REFUSED = new TypeError('Failed to fetch');
const TOKEN_REFUSED = new ApiError('验证令牌已失效', 403);

const escrowed: UserProfile = { id: 'u1', hasEscrowedKey: true };
const wrapped: UserProfile = { id: 'u1', hasWrappedKey: true };
const both: UserProfile = { id: 'u1', hasEscrowedKey: true, hasWrappedKey: true };
const fresh: UserProfile = { id: 'u1' };

describe('decideKeyScreen', () => {
  const cases: [string, UserProfile | null, Setup, Screen | { error: unknown }, string[]][] = [
    ['no profile at all', null, { localKey: true }, { error: ACCOUNT_UNAVAILABLE }, []],
    ['local key, empty profile', {}, { localKey: true }, { error: ACCOUNT_UNAVAILABLE }, ['check_setup']],
    ['local key unlocked, escrow held: refreshed, failure ignored', escrowed, { localKey: true, steps: { uploadWrappedKey: refuse(UPLOAD_REFUSED) } }, 'main', ['check_setup', 'unlock_device_key', ...ESCROW]],
    ['local key unlocked, no escrow: uploaded', fresh, { localKey: true }, 'main', ['check_setup', 'unlock_device_key', ...ESCROW]],
    ['local key unlocked, no escrow, upload refused', fresh, { localKey: true, steps: { uploadWrappedKey: refuse(UPLOAD_REFUSED) } }, { error: 'Failed to fetch' }, ['check_setup', 'unlock_device_key', ...ESCROW]],
    ['local key refused, escrow with a cached token', escrowed, { localKey: true, steps: { unlock_device_key: refuse(UNLOCK_REFUSED) } }, 'main', ['check_setup', 'unlock_device_key', ...RECOVERY]],
    ['local key refused, escrow without a cached token', escrowed, { localKey: true, challengeToken: null, steps: { unlock_device_key: refuse(UNLOCK_REFUSED) } }, 'import_key', ['check_setup', 'unlock_device_key', 'getChallengeToken']],
    ['local key refused, escrow refused, wrapped key held', both, { localKey: true, steps: { unlock_device_key: refuse(UNLOCK_REFUSED), recoverEscrowedKey: refuse(TOKEN_REFUSED) } }, 'import_key', ['check_setup', 'unlock_device_key', 'getChallengeToken', 'recoverEscrowedKey']],
    ['local key refused, wrapped key only', wrapped, { localKey: true, steps: { unlock_device_key: refuse(UNLOCK_REFUSED) } }, 'import_key', ['check_setup', 'unlock_device_key']],
    ['local key refused, nothing at the service: new key', fresh, { localKey: true, steps: { unlock_device_key: refuse(UNLOCK_REFUSED) } }, 'main', ['check_setup', 'unlock_device_key', 'setup_device_key', ...ESCROW]],
    ['no local key, escrow with a cached token', escrowed, {}, 'main', ['check_setup', ...RECOVERY]],
    ['no local key, escrow taken over, upload after it refused', escrowed, { steps: { export_wrapped_key: refuse(UPLOAD_REFUSED) } }, 'main', ['check_setup', 'getChallengeToken', 'recoverEscrowedKey', 'recover_escrowed_key', 'export_wrapped_key', 'clearChallengeSession']],
    ['no local key, escrow without a cached token', escrowed, { challengeToken: null }, 'import_key', ['check_setup', 'getChallengeToken']],
    ['no local key, escrow refused, wrapped key held', both, { steps: { recoverEscrowedKey: refuse(TOKEN_REFUSED) } }, 'import_key', ['check_setup', 'getChallengeToken', 'recoverEscrowedKey']],
    ['no local key, escrow refused, no wrapped key', escrowed, { steps: { recoverEscrowedKey: refuse(TOKEN_REFUSED) } }, { error: '验证令牌已失效' }, ['check_setup', 'getChallengeToken', 'recoverEscrowedKey']],
    ['no local key, escrowed key refused natively', escrowed, { steps: { recover_escrowed_key: refuse({ code: 'CRYPTO_ERROR', message: '托管密钥长度错误' }) } }, { error: { code: 'CRYPTO_ERROR', message: '托管密钥长度错误' } }, ['check_setup', 'getChallengeToken', 'recoverEscrowedKey', 'recover_escrowed_key']],
    ['no local key, wrapped key only', wrapped, {}, 'import_key', ['check_setup']],
    ['no local key, empty profile', {}, {}, { error: ACCOUNT_UNAVAILABLE }, ['check_setup']],
    ['no local key, new account', fresh, {}, 'main', ['check_setup', 'setup_device_key', ...ESCROW]],
    ['no local key, new account, upload refused: key removed', fresh, { steps: { uploadWrappedKey: refuse(UPLOAD_REFUSED) } }, { error: 'Failed to fetch' }, ['check_setup', 'setup_device_key', ...ESCROW, 'clear_device_key']],
    ['new account, upload and removal refused', fresh, { steps: { uploadWrappedKey: refuse(UPLOAD_REFUSED), clear_device_key: refuse('STORE_ERROR') } }, { error: 'Failed to fetch' }, ['check_setup', 'setup_device_key', ...ESCROW, 'clear_device_key']],
    ['new account, no wrapped key from setup', fresh, { steps: { setup_device_key: () => ({ recoveryKey: 'R', wrappedMasterKey: '' }) } }, 'main', ['check_setup', 'setup_device_key']],
    ['key store unreadable', fresh, { steps: { check_setup: refuse({ code: 'STORE_ERROR', message: '无法打开设置' }) } }, { error: { code: 'STORE_ERROR', message: '无法打开设置' } }, ['check_setup']],
  ];

  it.each(cases)('%s', async (_name, profile, setup, expected, steps) => {
    const { deps, log } = fakeDeps(setup);
    expect(await outcome(decideKeyScreen(profile, deps))).toEqual(expected);
    await settle();
    expect(log).toEqual(steps);
  });

  it('does not wait for the background escrow refresh', async () => {
    const { deps } = fakeDeps({ localKey: true, steps: { uploadWrappedKey: never } });
    await expect(decideKeyScreen(escrowed, deps)).resolves.toBe('main');
  });

  it('hands every command the account id and the service its records', async () => {
    const { deps, args } = fakeDeps();
    await decideKeyScreen(escrowed, deps);
    expect(args).toEqual([
      ['check_setup', undefined],
      ['recoverEscrowedKey', 'ct'],
      ['recover_escrowed_key', { masterKeyB64: 'MASTER', ownerUserId: 'u1' }],
      ['export_wrapped_key', undefined],
      ['export_master_key_for_escrow', { ownerUserId: 'u1' }],
      ['uploadWrappedKey', { wrappedMasterKey: 'W', masterKey: 'M' }],
    ]);
  });

  it('fails outside the desktop shell with the key message', async () => {
    const outside = await importOutsideShell(() => import('./keyFlow'));
    await expect(outside.decideKeyScreen(fresh)).rejects.toThrow('当前运行环境不支持本地加密功能，请在桌面应用中使用');
  });
});

describe('importKeyFlow', () => {
  const IMPORT = ['getProfile', 'getWrappedKey', 'import_wrapped_key'];
  const cases: [string, Setup, Screen | { error: unknown }, string[]][] = [
    ['imported and uploaded', {}, 'main', [...IMPORT, ...ESCROW]],
    ['no wrapped key at the service', { steps: { getWrappedKey: () => ({ wrappedMasterKey: '' }) } }, { error: '服务端未找到密钥数据' }, ['getProfile', 'getWrappedKey']],
    ['no reply data', { steps: { getWrappedKey: () => undefined } }, { error: '服务端未找到密钥数据' }, ['getProfile', 'getWrappedKey']],
    ['wrong recovery key', { steps: { import_wrapped_key: refuse({ code: 'CRYPTO_ERROR', message: '恢复密钥错误，无法解密主密钥' }) } }, { error: { code: 'CRYPTO_ERROR', message: '恢复密钥错误，无法解密主密钥' } }, IMPORT],
    ['upload refused: key removed', { steps: { uploadWrappedKey: refuse(UPLOAD_REFUSED) } }, { error: 'Failed to fetch' }, [...IMPORT, ...ESCROW, 'clear_device_key']],
    ['no wrapped key from the import', { steps: { import_wrapped_key: () => ({ recoveryKey: 'R', wrappedMasterKey: '' }) } }, 'main', IMPORT],
  ];

  it.each(cases)('%s', async (_name, setup, expected, steps) => {
    const { deps, log } = fakeDeps(setup);
    expect(await outcome(importKeyFlow('RK-1', deps))).toEqual(expected);
    expect(log).toEqual(steps);
  });

  it('imports the service copy with the pasted key for the account', async () => {
    const { deps, args } = fakeDeps();
    await importKeyFlow('RK-1', deps);
    expect(args[2]).toEqual(['import_wrapped_key', { wrappedMasterKeyB64: 'WRAPPED', recoveryKeyStr: 'RK-1', ownerUserId: 'u1' }]);
  });
});

describe('fetchProfile', () => {
  it.each([
    ['a profile', () => ({ id: 'u1', hasEscrowedKey: true }), { id: 'u1', hasEscrowedKey: true }, false],
    ['no reply data', () => undefined, {}, false],
    ['a service failure', refuse(new ApiError('服务器错误', 500)), null, false],
    ['a network failure', refuse(new TypeError('Failed to fetch')), null, false],
    ['an ended session (401)', refuse(new ApiError('登录已过期', 401)), { error: '登录已过期' }, true],
    ['an unknown user', refuse(new ApiError('用户不存在', 404)), { error: '用户不存在' }, true],
  ])('%s', async (_name, getProfile, expected, refused) => {
    const { deps } = fakeDeps({ steps: { getProfile } });
    let calls = 0;
    expect(await outcome(fetchProfile(() => calls++, deps))).toEqual(expected);
    expect(calls).toBe(refused ? 1 : 0);
  });
});

describe('lockQuietly', () => {
  it('ignores a refused lock', async () => {
    const { deps, log } = fakeDeps({ steps: { lock: refuse({ code: 'INTERNAL_ERROR', message: 'x' }) } });
    await expect(lockQuietly(deps)).resolves.toBeUndefined();
    expect(log).toEqual(['lock']);
  });
});
