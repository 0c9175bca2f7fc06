import { isDesktopShell, openFolderDialog } from '../../desktop/framework';

declare global {
  interface Window {
    // Test builds only: end-to-end tests answer the folder dialog here, since a native dialog
    // cannot be driven through the page.
    __veltrinTestFolderDialog?: (options: { title: string }) => string | null | Promise<string | null>;
  }
}

const TITLE = '选择数据备份文件夹';

// The chosen folder, or null when the user cancelled.
export async function chooseBackupFolder(): Promise<string | null> {
  const answer = window.__veltrinTestFolderDialog;
  if (import.meta.env.VITE_VELTRIN_TEST_BUILD === '1' && typeof answer === 'function') return answer({ title: TITLE });
  if (isDesktopShell) return openFolderDialog({ title: TITLE });
  return window.prompt('输入文件夹路径：');
}
