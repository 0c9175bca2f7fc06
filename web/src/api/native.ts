import { invoke, isDesktopShell } from '../desktop/framework';

type Args = Record<string, unknown>;

// Outside the desktop shell the command is refused with the area's own message, and nothing is
// called. A refusal of the native side passes through unchanged.
function guardedInvoke<T>(outsideShellMessage: string, command: string, args: Args = {}): Promise<T> {
  if (!isDesktopShell) return Promise.reject(new Error(outsideShellMessage));
  return invoke<T>(command, args);
}

export function invokeKeyCommand<T = unknown>(command: string, args?: Args): Promise<T> {
  return guardedInvoke<T>('当前运行环境不支持本地加密功能，请在桌面应用中使用', command, args);
}

export function invokeBackupCommand<T = unknown>(command: string, args?: Args): Promise<T> {
  return guardedInvoke<T>('当前运行环境不支持备份功能，请在桌面应用中使用', command, args);
}

export function invokeDbCommand<T = unknown>(command: string, args?: Args): Promise<T> {
  return guardedInvoke<T>('当前运行环境不支持数据库备份功能，请在桌面应用中使用', command, args);
}

export function invokeDownloadCommand<T = unknown>(command: string, args?: Args): Promise<T> {
  return guardedInvoke<T>('当前运行环境不支持下载功能，请在桌面应用中使用', command, args);
}

export function invokeScheduledCommand<T = unknown>(command: string, args?: Args): Promise<T> {
  return guardedInvoke<T>('当前运行环境不支持自动备份，请在桌面应用中使用', command, args);
}

// The scheduled database runner tests the shell itself; this goes straight to the framework.
export function invokeScheduledDbCommand<T = unknown>(command: string, args?: Args): Promise<T> {
  return invoke<T>(command, args ?? {});
}
