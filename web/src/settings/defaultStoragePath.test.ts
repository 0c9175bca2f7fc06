import { describe, expect, it } from 'vitest';
import { getDefaultStoragePath, setDefaultStoragePath } from './defaultStoragePath';

describe('setDefaultStoragePath', () => {
  it.each([
    ['a folder is stored trimmed', '  D:\\恢复  ', 'D:\\恢复', 'D:\\恢复'],
    ['an empty text removes the key', '', null, ''],
    ['blanks only remove the key', '   ', null, ''],
  ])('%s', (_name, text, stored, detail) => {
    localStorage.setItem('default-storage-path', 'C:\\old');
    const seen: unknown[] = [];
    const listener = (event: Event) => seen.push((event as CustomEvent).detail);
    window.addEventListener('default-storage-path-changed', listener);
    setDefaultStoragePath(text);
    window.removeEventListener('default-storage-path-changed', listener);
    expect(localStorage.getItem('default-storage-path')).toBe(stored);
    expect(getDefaultStoragePath()).toBe(stored ?? '');
    expect(seen).toEqual([detail]);
  });
});
