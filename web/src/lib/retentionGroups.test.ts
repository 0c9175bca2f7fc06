import { describe, expect, it, vi } from 'vitest';
import { IDENTITY, nativeCommands } from '../test/fakeShell';
import {
  databaseKindWord,
  databaseRetention,
  fileRetention,
  folderSetText,
  isRetentionGroup,
  pathsAreCaseSensitive,
} from './retentionGroups';


describe('folderSetText', () => {
  it.each([
    ['separators, case and order', ['D:\\Work\\Docs\\', 'C:\\Data', 'c:/data/'], false, '["c:/data","d:/work/docs"]'],
    ['one folder written two ways', ['C:\\Data\\', 'c:/data'], false, '["c:/data"]'],
    ['UTF-16 order, not locale order', ['c:/b', 'C:/Ä', 'c:/a'], false, '["c:/a","c:/b","c:/ä"]'],
    ['Linux folders differing in case', ['/home/u/Docs', '/home/u/docs/', '/home/u/Docs//'], true, '["/home/u/Docs","/home/u/docs"]'],
    ['Linux "\\" is part of a name', ['/srv/a\\b', '/srv/a/b'], true, '["/srv/a/b","/srv/a\\\\b"]'],
    ['no folders', [], false, '[]'],
  ])('%s', (_name, folders, caseSensitive, text) => {
    expect(folderSetText(folders, caseSensitive)).toBe(text);
  });
});

describe('pathsAreCaseSensitive', () => {
  it.each([
    ['Linux x86_64', 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 QtWebEngine/6.4.2 Chrome/102.0', true],
    ['Win32', 'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 QtWebEngine/6.4.2 Chrome/102.0', false],
    ['MacIntel', 'Mozilla/5.0 (Macintosh; Intel Mac OS X 13_0) AppleWebKit/537.36 QtWebEngine/6.4.2', false],
    ['Linux armv8l', 'Mozilla/5.0 (Linux; Android 13) AppleWebKit/537.36', false],
  ])('%s', (platform, userAgent, expected) => {
    vi.stubGlobal('navigator', { platform, userAgent });
    expect(pathsAreCaseSensitive()).toBe(expected);
  });
});

describe('retention tags', () => {
  it.each([
    [undefined, 'db-copy-full'],
    ['', 'db-copy-full'],
    ['copy_full', 'db-copy-full'],
    ['diff', 'db-diff'],
    ['differential', 'db-diff'],
    ['log', 'db-log'],
    ['full', 'db-full'],
    ['anything else', 'db-full'],
  ])('database kind %j is %s', (kind, word) => {
    expect(databaseKindWord(kind)).toBe(word);
  });

  it('hash the source text under the device installation id', async () => {
    const files = await fileRetention(['D:\\Work\\Docs\\', 'C:\\Data', 'c:/data/'], false);
    expect(files).toEqual({
      installationId: IDENTITY.installationId,
      // SHA-256 of ["c:/data","d:/work/docs"]
      group: 'files:aaff06abc3d32a2c06690521e196f2d28a9fa83bc52d608efc772efe8eb25363',
    });
    expect(await databaseRetention('源-1', 'differential')).toEqual({
      installationId: IDENTITY.installationId,
      group: 'db-diff:075c7e7bc2cefe7fbae2cb37237c77c74dfde08781e80b23c0c53933792067a8',
    });
    expect(isRetentionGroup(files.group)).toBe(true);
  });

  it('fail when the device identity cannot be had', async () => {
    vi.resetModules();
    const fresh = await import('./retentionGroups');
    nativeCommands.set('get_device_identity', () => Promise.reject('设备身份文件损坏'));
    await expect(fresh.fileRetention(['/a'])).rejects.toBe('设备身份文件损坏');
  });

  it.each([
    ['files:' + 'a'.repeat(64), true],
    ['db-log:' + '0'.repeat(64), true],
    ['files:' + 'A'.repeat(64), false],
    ['files:' + 'a'.repeat(63), false],
    ['db-weekly:' + 'a'.repeat(64), false],
    ['client', false],
  ])('isRetentionGroup(%j) is %s', (text, expected) => {
    expect(isRetentionGroup(text)).toBe(expected);
  });
});
