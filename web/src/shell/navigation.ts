import { CloudDownload, CloudUpload, LayoutDashboard, Settings } from 'lucide-react';
import type { LucideIcon } from 'lucide-react';

export type PageId = 'dashboard' | 'backup' | 'download' | 'settings';

export interface NavItem {
  id: PageId;
  label: string;
  description: string;
  icon: LucideIcon;
}

export const NAV_ITEMS: readonly NavItem[] = [
  { id: 'dashboard', label: '概览', description: '数据总览', icon: LayoutDashboard },
  { id: 'backup', label: '备份', description: '加密备份', icon: CloudUpload },
  { id: 'download', label: '下载', description: '云端下载', icon: CloudDownload },
  { id: 'settings', label: '设置', description: '应用配置', icon: Settings },
];

export function navLabel(id: PageId): string {
  return NAV_ITEMS.find((item) => item.id === id)?.label ?? '';
}
