import { describe, expect, it, vi } from 'vitest';
import { openExternalLink } from './externalLink';

function opener(isDesktopShell: boolean) {
  return { isDesktopShell, openUrl: vi.fn(async () => null), openTab: vi.fn() };
}

describe('openExternalLink', () => {
  it.each([
    ['https://dl.example.com/setup.exe', 'https://dl.example.com/setup.exe'],
    ['  HTTPS://dl.example.com/a b.exe ', 'https://dl.example.com/a%20b.exe'],
    ['http://dl.example.com/setup.exe', null],
    ['file:///C:/setup.exe', null],
    ['javascript:alert(1)', null],
    ['mailto:a@example.com', null],
    ['https://', null],
    ['', null],
  ])('%j opens %j', (link, opened) => {
    const inShell = opener(true);
    const inBrowser = opener(false);
    openExternalLink(link, inShell);
    openExternalLink(link, inBrowser);
    expect(inShell.openUrl.mock.calls).toEqual(opened === null ? [] : [[opened]]);
    expect(inBrowser.openTab.mock.calls).toEqual(opened === null ? [] : [[opened]]);
    expect(inShell.openTab).not.toHaveBeenCalled();
  });

  it('keeps a failing opener to itself', async () => {
    const failing = { ...opener(true), openUrl: vi.fn(() => Promise.reject(new Error('denied'))) };
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    expect(() => openExternalLink('https://dl.example.com/a', failing)).not.toThrow();
    await Promise.resolve();
    await Promise.resolve();
    expect(warn).toHaveBeenCalled();
  });
});
