// Where a download is saved: the default folder of the settings, else one the user picks.
import { chooseFolder } from '../desktop/folderChoice';
import { DEFAULT_STORAGE_PATH_KEY } from '../lib/storageKeys';

function defaultFolder(): string {
  try {
    return (window.localStorage.getItem(DEFAULT_STORAGE_PATH_KEY) ?? '').trim();
  } catch {
    return '';
  }
}

// Null when no folder was chosen; read afresh each time, so a changed setting counts at once.
export async function chooseSaveFolder(): Promise<string | null> {
  const stored = defaultFolder();
  if (stored !== '') return stored;
  const chosen = await chooseFolder('选择保存位置', '输入保存目录路径：');
  return chosen && chosen.trim() !== '' ? chosen : null;
}
