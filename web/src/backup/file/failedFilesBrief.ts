// The closed form of "N 个文件上传失败：path（reason）；…": each path cut in its middle, its end
// (the file name) kept, so that three lines reach the first reason. Any other text is as it is.
const FAILED_FILES = /^(\d+ 个文件上传失败：)([\s\S]*)$/;
const PATH_MAX = 36;

export function shortenPathMiddle(path: string, max = PATH_MAX): string {
  const chars = [...path];
  if (chars.length <= max) return path;
  const slash = path.lastIndexOf('/');
  const name = [...(slash >= 0 ? path.slice(slash + 1) : path)];
  if (slash >= 0 && name.length <= max - 8) {
    return `${chars.slice(0, max - name.length - 2).join('')}…/${name.join('')}`;
  }
  const head = Math.floor((max - 1) / 3);
  return `${chars.slice(0, head).join('')}…${chars.slice(chars.length - (max - 1 - head)).join('')}`;
}

export function briefFailedFiles(text: string): string {
  const match = FAILED_FILES.exec(text);
  if (!match) return text;
  const items = match[2].split('；').map((item) => {
    const reason = item.indexOf('（');
    return reason <= 0 ? item : shortenPathMiddle(item.slice(0, reason)) + item.slice(reason);
  });
  return match[1] + items.join('；');
}
