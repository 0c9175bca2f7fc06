import { describe, expect, it } from 'vitest';
import { resolveClientVersion } from './clientVersion';

describe('resolveClientVersion', () => {
  it.each<[string, boolean, () => Promise<string>, string]>([
    ['outside the shell', false, async () => '9.9.9', '0.1.43'],
    ['a newer framework version', true, async () => '0.1.50', '0.1.50'],
    ['the same version', true, async () => '0.1.43', '0.1.43'],
    ['a lower framework version', true, async () => '0.1.9', '0.1.43'],
    ['an empty answer', true, async () => '', '0.1.43'],
    ['a failed query', true, () => Promise.reject(new Error('refused')), '0.1.43'],
  ])('%s gives the shown version', async (_name, shell, getVersion, expected) => {
    expect(await resolveClientVersion({ isDesktopShell: shell, getVersion })).toBe(expected);
  });
});
