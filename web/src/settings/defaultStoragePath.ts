// The folder downloads and restores go to unless the user picks another.
import { chooseFolder } from '../desktop/folderChoice';
import { DEFAULT_STORAGE_PATH_KEY } from '../lib/storageKeys';
import { DEFAULT_STORAGE_PATH_CHANGED, dispatchWindowEvent } from '../lib/windowEvents';

export function getDefaultStoragePath(): string {
  return localStorage.getItem(DEFAULT_STORAGE_PATH_KEY) ?? '';
}

// An empty text clears the setting.
export function setDefaultStoragePath(text: string): void {
  const folder = text.trim();
  if (folder === '') localStorage.removeItem(DEFAULT_STORAGE_PATH_KEY);
  else localStorage.setItem(DEFAULT_STORAGE_PATH_KEY, folder);
  dispatchWindowEvent(DEFAULT_STORAGE_PATH_CHANGED, folder);
}

// The text to store, or null when the user cancelled. Outside the desktop shell the folder is
// typed, and confirming an empty prompt clears the setting.
export function chooseDefaultStoragePath(current: string): Promise<string | null> {
  return chooseFolder('选择默认存储路径', '输入默认存储路径：', current);
}
