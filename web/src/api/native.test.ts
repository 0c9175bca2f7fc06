import { describe, expect, it } from 'vitest';
import { callsOf, importOutsideShell, nativeCommands } from '../test/fakeShell';
import { invokeKeyCommand, invokeScheduledDbCommand } from './native';

describe('native command wrappers', () => {
  it('call the command with its camelCase arguments inside the desktop shell', async () => {
    nativeCommands.set('unlock_device_key', () => null);
    nativeCommands.set('list_db_sources', () => [{ id: 's1' }]);
    await expect(invokeKeyCommand('unlock_device_key', { ownerUserId: 'u1' })).resolves.toBeNull();
    await expect(invokeScheduledDbCommand('list_db_sources')).resolves.toEqual([{ id: 's1' }]);
    expect(callsOf('unlock_device_key')).toEqual([{ ownerUserId: 'u1' }]);
  });

  it('pass a native refusal through unchanged', async () => {
    const refusal = { code: 'STORE_ERROR', message: '本机密钥不属于当前账号，请使用恢复密钥同步' };
    nativeCommands.set('unlock_device_key', () => Promise.reject(refusal));
    await expect(invokeKeyCommand('unlock_device_key', { ownerUserId: 'u1' })).rejects.toEqual(refusal);
  });

  it.each([
    ['invokeKeyCommand', '当前运行环境不支持本地加密功能，请在桌面应用中使用'],
    ['invokeBackupCommand', '当前运行环境不支持备份功能，请在桌面应用中使用'],
    ['invokeDbCommand', '当前运行环境不支持数据库备份功能，请在桌面应用中使用'],
    ['invokeDownloadCommand', '当前运行环境不支持下载功能，请在桌面应用中使用'],
    ['invokeScheduledCommand', '当前运行环境不支持自动备份，请在桌面应用中使用'],
  ] as const)('%s refuses outside the desktop shell with %j', async (wrapper, message) => {
    const outside = await importOutsideShell(() => import('./native'));
    await expect(outside[wrapper]('check_setup')).rejects.toThrow(message);
  });

  it('leave the scheduled database runner to the framework outside the shell', async () => {
    const outside = await importOutsideShell(() => import('./native'));
    await expect(outside.invokeScheduledDbCommand('list_db_sources')).rejects.toThrow('not running in the desktop shell');
  });
});
