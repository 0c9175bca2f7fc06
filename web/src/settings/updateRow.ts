// What the settings page's update row shows for the state of its own update check.
import type { UpdateCheckState } from '../update/updateCheck';

export type UpdateRowIcon = 'check' | 'warning' | 'refresh';

export interface UpdateRowView {
  title: string;
  description: string;
  badge?: string;
  color: string;
  icon: UpdateRowIcon;
}

export function updateRowView({ status, updateAvailable, currentVersion }: UpdateCheckState): UpdateRowView {
  const upToDate = status === 'up-to-date';
  const failed = status === 'error';
  const title = status === 'checking' ? '正在检查...' : upToDate ? '已是最新版本' : failed ? '检查失败' : '检查更新';
  let description = `当前版本 v${currentVersion}`;
  if (updateAvailable) description = `新版本 v${updateAvailable.version} 可用`;
  else if (upToDate) description = '无需更新，当前已是最新';
  else if (failed) description = '请检查网络连接后重试';
  const badge = updateAvailable ? '有更新' : upToDate ? '最新' : undefined;
  const color = upToDate ? '#16a34a' : failed ? '#ef4444' : '#2563eb';
  const icon: UpdateRowIcon = upToDate ? 'check' : failed ? 'warning' : 'refresh';
  return { title, description, badge, color, icon };
}
