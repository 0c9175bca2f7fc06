// Bringing this computer to an unlocked master key after a login, with a copy in escrow at the
// backup service. The screen state lives in useKeySetup; these functions only decide.
import { ApiError } from '../api/client';
import { invokeKeyCommand } from '../api/native';
import { user, type UserProfile } from '../api/operations';
import { clearChallengeSession, getChallengeToken } from '../api/challenge';

export type Screen = 'checking' | 'login' | 'register' | 'import_key' | 'main';

export const ACCOUNT_UNAVAILABLE = '无法获取账号信息，请检查网络后重试';
export const WRAPPED_KEY_MISSING = '服务端未找到密钥数据';

export interface KeyFlowDeps {
  invokeKeyCommand: <T = unknown>(command: string, args?: Record<string, unknown>) => Promise<T>;
  user: Pick<typeof user, 'getProfile' | 'getWrappedKey' | 'uploadWrappedKey' | 'recoverEscrowedKey'>;
  getChallengeToken: () => string | null;
  clearChallengeSession: () => void;
}

const realDeps: KeyFlowDeps = { invokeKeyCommand, user, getChallengeToken, clearChallengeSession };

function resolve(deps?: Partial<KeyFlowDeps>): KeyFlowDeps {
  return deps ? { ...realDeps, ...deps } : realDeps;
}

interface NewKey {
  recoveryKey?: string;
  wrappedMasterKey?: string;
}

// Every key command needs the account id; a profile without one is as good as none.
function isEmptyProfile(profile: UserProfile): boolean {
  return profile.id === undefined || profile.id === null || profile.id === '';
}

export async function uploadEscrow(
  profile: UserProfile,
  required: boolean,
  deps?: Partial<KeyFlowDeps>,
): Promise<void> {
  const d = resolve(deps);
  try {
    const wrappedMasterKey = await d.invokeKeyCommand<string>('export_wrapped_key');
    const masterKey = await d.invokeKeyCommand<string>('export_master_key_for_escrow', { ownerUserId: profile.id });
    await d.user.uploadWrappedKey({ wrappedMasterKey, masterKey });
  } catch (failure) {
    if (required) throw failure;
  }
}

// A new local key that the service does not hold is never kept.
async function escrowOrDiscard(profile: UserProfile, d: KeyFlowDeps): Promise<void> {
  try {
    await uploadEscrow(profile, true, d);
  } catch (failure) {
    await d.invokeKeyCommand('clear_device_key', { ownerUserId: profile.id }).catch(() => undefined);
    throw failure;
  }
}

export async function setupFirstKey(profile: UserProfile, deps?: Partial<KeyFlowDeps>): Promise<Screen> {
  const d = resolve(deps);
  const created = await d.invokeKeyCommand<NewKey | null>('setup_device_key', { ownerUserId: profile.id });
  if (created?.wrappedMasterKey) await escrowOrDiscard(profile, d);
  return 'main';
}

export async function recoverFromEscrow(
  profile: UserProfile,
  challengeToken: string,
  deps?: Partial<KeyFlowDeps>,
): Promise<Screen> {
  const d = resolve(deps);
  const reply = await d.user.recoverEscrowedKey(challengeToken);
  // An absent key reaches the native side as empty, which refuses it with its own message.
  await d.invokeKeyCommand('recover_escrowed_key', { masterKeyB64: reply?.masterKey ?? '', ownerUserId: profile.id });
  await uploadEscrow(profile, false, d);
  d.clearChallengeSession();
  return 'main';
}

export async function tryEscrowRecovery(profile: UserProfile, deps?: Partial<KeyFlowDeps>): Promise<Screen> {
  const d = resolve(deps);
  const challengeToken = d.getChallengeToken();
  if (!challengeToken) return 'import_key';
  try {
    return await recoverFromEscrow(profile, challengeToken, d);
  } catch (failure) {
    if (profile.hasWrappedKey) return 'import_key';
    throw failure;
  }
}

async function decideWithLocalKey(profile: UserProfile, d: KeyFlowDeps): Promise<Screen> {
  if (isEmptyProfile(profile)) throw new Error(ACCOUNT_UNAVAILABLE);
  try {
    await d.invokeKeyCommand('unlock_device_key', { ownerUserId: profile.id });
  } catch {
    // A key of another account or a damaged store.
    if (profile.hasEscrowedKey) return tryEscrowRecovery(profile, d);
    if (profile.hasWrappedKey) return 'import_key';
    return setupFirstKey(profile, d);
  }
  // The service already holds a copy: refresh it in the background. Without one it must succeed.
  if (profile.hasEscrowedKey) void uploadEscrow(profile, false, d);
  else await uploadEscrow(profile, true, d);
  return 'main';
}

export async function decideKeyScreen(profile: UserProfile | null, deps?: Partial<KeyFlowDeps>): Promise<Screen> {
  const d = resolve(deps);
  if (profile === null) throw new Error(ACCOUNT_UNAVAILABLE);
  if (await d.invokeKeyCommand<boolean>('check_setup')) return decideWithLocalKey(profile, d);
  if (profile.hasEscrowedKey) return tryEscrowRecovery(profile, d);
  if (profile.hasWrappedKey) return 'import_key';
  if (isEmptyProfile(profile)) throw new Error(ACCOUNT_UNAVAILABLE);
  // First login of a new account.
  return setupFirstKey(profile, d);
}

// null when the profile cannot be read; a refused session calls onRefused and is passed on.
export async function fetchProfile(onRefused: () => void, deps?: Partial<KeyFlowDeps>): Promise<UserProfile | null> {
  const d = resolve(deps);
  try {
    return (await d.user.getProfile()) ?? {};
  } catch (failure) {
    if (failure instanceof ApiError && (failure.status === 401 || failure.message === '用户不存在')) {
      onRefused();
      throw failure;
    }
    return null;
  }
}

// Takes over the key the service holds wrapped under the account's recovery key.
export async function importKeyFlow(recoveryKey: string, deps?: Partial<KeyFlowDeps>): Promise<Screen> {
  const d = resolve(deps);
  const profile = (await d.user.getProfile()) ?? {};
  const wrapped = (await d.user.getWrappedKey())?.wrappedMasterKey;
  if (!wrapped) throw new Error(WRAPPED_KEY_MISSING);
  const imported = await d.invokeKeyCommand<NewKey | null>('import_wrapped_key', {
    wrappedMasterKeyB64: wrapped,
    recoveryKeyStr: recoveryKey,
    ownerUserId: profile.id,
  });
  if (imported?.wrappedMasterKey) await escrowOrDiscard(profile, d);
  return 'main';
}

export async function lockQuietly(deps?: Partial<KeyFlowDeps>): Promise<void> {
  await resolve(deps)
    .invokeKeyCommand('lock')
    .catch(() => undefined);
}
