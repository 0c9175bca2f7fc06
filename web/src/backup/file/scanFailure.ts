// A scan failure names the chosen folder it failed on, or a path inside it; once that folder has
// left the list, its message has nothing left to say.
const SCAN_FAILED = '扫描文件失败: ';

export function scanFailureNames(message: string | null | undefined, folder: string): boolean {
  if (!message?.startsWith(SCAN_FAILED) || folder === '') return false;
  for (let at = message.indexOf(folder); at >= 0; at = message.indexOf(folder, at + 1)) {
    const next = message[at + folder.length];
    if (next === undefined || next === '/' || next === '\\') return true;
  }
  return false;
}
