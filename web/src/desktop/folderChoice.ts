import { isDesktopShell, openFolderDialog } from './framework';

declare global {
  interface Window {
    // Test builds only: end-to-end tests answer the folder dialog here, since a native dialog
    // cannot be driven through the page.
    __veltrinTestFolderDialog?: (options: { title: string }) => string | null | Promise<string | null>;
  }
}

// The chosen folder, or null when the user cancelled; the dialog starts at `current` when one is
// given. Outside the desktop shell the path is typed.
export async function chooseFolder(title: string, prompt: string, current = ''): Promise<string | null> {
  const answer = window.__veltrinTestFolderDialog;
  if (import.meta.env.VITE_VELTRIN_TEST_BUILD === '1' && typeof answer === 'function') return answer({ title });
  if (isDesktopShell) return openFolderDialog({ title, ...(current ? { defaultPath: current } : {}) });
  return window.prompt(prompt, current);
}

export function chooseBackupFolder(): Promise<string | null> {
  return chooseFolder('选择数据备份文件夹', '输入文件夹路径：');
}
