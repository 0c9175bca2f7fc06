// The account's devices, client installations and company as the backup service reports them.
import { asPayloadRecord, payloadText } from '../lib/payload';

export interface DeviceRecord {
  id: string;
  deviceName?: string;
  installationId: string;
  status: string;
  platform?: string;
}

export interface ClientInstallation {
  deviceId: string;
  deviceName: string;
  installationId: string;
  health: string;
  clientVersion: string;
  heartbeatAt: string;
  issues: string[];
}

// A type, not an interface, so that it is the plain record of texts the service takes.
export type CompanyInfo = {
  companyName: string;
  unifiedSocialCreditCode: string;
  contactName: string;
  contactPhone: string;
  email: string;
  address: string;
  industry: string;
};

export const LEGACY_DEFAULT_INSTALLATION = 'legacy-default';

const COMPANY_KEYS: (keyof CompanyInfo)[] = [
  'companyName',
  'unifiedSocialCreditCode',
  'contactName',
  'contactPhone',
  'email',
  'address',
  'industry',
];

// The keys the save button waits for.
const REQUIRED_COMPANY_KEYS: (keyof CompanyInfo)[] = ['companyName', 'contactName', 'contactPhone', 'address'];

function optionalText(record: Record<string, unknown>, key: string): string | undefined {
  const value = record[key];
  return typeof value === 'string' && value !== '' ? value : undefined;
}

function records(list: unknown): Record<string, unknown>[] {
  return Array.isArray(list) ? list.map(asPayloadRecord).filter((r): r is Record<string, unknown> => r !== null) : [];
}

export function readDeviceRecords(list: unknown): DeviceRecord[] {
  return records(list).map((record) => ({
    id: payloadText(record, 'id'),
    deviceName: optionalText(record, 'deviceName'),
    installationId: payloadText(record, 'installationId'),
    status: payloadText(record, 'status'),
    platform: optionalText(record, 'platform'),
  }));
}

export function readClientInstallations(list: unknown): ClientInstallation[] {
  return records(list).map((record) => ({
    deviceId: payloadText(record, 'deviceId'),
    deviceName: payloadText(record, 'deviceName'),
    installationId: payloadText(record, 'installationId'),
    health: payloadText(record, 'health'),
    clientVersion: payloadText(record, 'clientVersion'),
    heartbeatAt: payloadText(record, 'heartbeatAt'),
    issues: Array.isArray(record.issues) ? record.issues.filter((i): i is string => typeof i === 'string') : [],
  }));
}

export function deviceDisplayName(record: DeviceRecord): string {
  if (record.deviceName) return record.deviceName;
  return record.installationId === LEGACY_DEFAULT_INSTALLATION ? '默认设备' : '设备';
}

export function isActiveDevice(record: DeviceRecord): boolean {
  return record.status === 'active';
}

const HEALTH: Record<string, { label: string; color: string }> = {
  normal: { label: '在线 · 正常', color: '#15803d' },
  attention: { label: '在线 · 需关注', color: '#b45309' },
  offline: { label: '离线', color: '#6b7280' },
};

// An unknown value is shown as it came, in the offline grey.
export function healthLabel(health: string): { label: string; color: string } {
  return HEALTH[health] ?? { label: health || '未知', color: '#6b7280' };
}

export function emptyCompany(): CompanyInfo {
  return {
    companyName: '',
    unifiedSocialCreditCode: '',
    contactName: '',
    contactPhone: '',
    email: '',
    address: '',
    industry: '',
  };
}

export function readCompany(value: unknown): CompanyInfo {
  const record = asPayloadRecord(value);
  const company = emptyCompany();
  if (!record) return company;
  for (const key of COMPANY_KEYS) {
    const text = record[key];
    if (typeof text === 'string') company[key] = text;
  }
  return company;
}

export function companyComplete(company: CompanyInfo): boolean {
  return REQUIRED_COMPANY_KEYS.every((key) => company[key].trim() !== '');
}
