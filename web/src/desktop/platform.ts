// Which operating system the window runs on, as its web view reports it.
export function runsOnLinux(): boolean {
  const platform = `${navigator.platform} ${navigator.userAgent}`;
  return /linux/i.test(platform) && !/android/i.test(platform);
}
