// What one block of the device list shows, worked out from the service's records.
import { formatDateTime } from '../lib/format';
import { deviceDisplayName, healthLabel, isActiveDevice, type ClientInstallation, type DeviceRecord } from './accountRecords';

export interface DeviceViewContext {
  // The profile's id of this computer's record.
  profileDeviceId?: string;
  // This computer's installation, once the native side told it.
  localInstallationId: string | null;
  // False when the service offers no device list: nothing can be revoked then.
  listAvailable: boolean;
}

export interface InstallationView {
  name: string;
  status: { label: string; color: string };
  installationId: string;
  installationShort: string;
  clientVersion: string;
  heartbeat: string;
  issues: string | null;
}

export interface DeviceBlockView {
  id: string;
  name: string;
  platform?: string;
  revocable: boolean;
  installations: InstallationView[];
  // Shown instead of installations when none reports.
  emptyText: string | null;
}

const THIS_COMPUTER = '（本机）';
const REVOKED = { label: '已停用', color: '#dc2626' };

function installationView(client: ClientInstallation, active: boolean, context: DeviceViewContext): InstallationView {
  const local = context.localInstallationId !== null && client.installationId === context.localInstallationId;
  return {
    name: client.deviceName + (local ? THIS_COMPUTER : ''),
    status: active ? healthLabel(client.health) : REVOKED,
    installationId: client.installationId,
    installationShort: client.installationId.slice(0, 16),
    clientVersion: client.clientVersion,
    heartbeat: formatDateTime(client.heartbeatAt) || '未记录',
    issues: client.health === 'attention' && client.issues.length > 0 ? client.issues.join('；') : null,
  };
}

function hasLocalInstallation(record: DeviceRecord, clients: readonly ClientInstallation[], context: DeviceViewContext) {
  const local = context.localInstallationId;
  return local !== null && clients.some((c) => c.deviceId === record.id && c.installationId === local);
}

export function deviceBlockView(
  record: DeviceRecord,
  clients: readonly ClientInstallation[],
  context: DeviceViewContext,
): DeviceBlockView {
  const own = context.profileDeviceId !== undefined && context.profileDeviceId !== '' && record.id === context.profileDeviceId;
  const active = isActiveDevice(record);
  const installations = clients.filter((c) => c.deviceId === record.id).map((c) => installationView(c, active, context));
  let emptyText: string | null = null;
  if (installations.length === 0) {
    const local = own && context.localInstallationId ? ` · 本机安装编号 ${context.localInstallationId.slice(0, 16)}` : '';
    emptyText = `尚未上报设备心跳${local}`;
  }
  return {
    id: record.id,
    name: deviceDisplayName(record) + (own ? THIS_COMPUTER : ''),
    platform: record.platform,
    // A record holding this computer's installation is never offered, even when the profile
    // names no device: revoking it would lock the user out of the computer in front of them.
    revocable: context.listAvailable && !own && !hasLocalInstallation(record, clients, context) && active,
    installations,
    emptyText,
  };
}

export function revokeDescription(record: DeviceRecord): string {
  return `停用 ${record.deviceName || '设备'}（${record.id.slice(0, 8)}）后该设备不能继续访问，文件保留。请验证手机号。`;
}

// The one line shown when the service keeps no device list.
export function currentDeviceLine(profile: { deviceName?: string; deviceId?: string }): string {
  return `${profile.deviceName || '当前设备'} · ${profile.deviceId ? profile.deviceId.slice(0, 8) : '未登记'}（当前设备）`;
}

// The message of a failure, or the fallback when it carries none: native refusals come as texts.
export function failureText(failure: unknown, fallback: string): string {
  if (typeof failure === 'string') return failure || fallback;
  if (failure !== null && typeof failure === 'object') {
    const message = (failure as { message?: unknown }).message;
    if (typeof message === 'string' && message !== '') return message;
  }
  return fallback;
}
