import { describe, expect, it } from 'vitest';
import { companyComplete, deviceDisplayName, readCompany, readDeviceRecords, readClientInstallations, emptyCompany } from './accountRecords';

describe('device records', () => {
  it.each([
    ['its own name', { id: 'd1', deviceName: '财务电脑', installationId: 'x', status: 'active' }, '财务电脑'],
    ['the default record', { id: 'd1', installationId: 'legacy-default', status: 'active' }, '默认设备'],
    ['any other record', { id: 'd1', installationId: 'abc', status: 'revoked' }, '设备'],
  ])('names %s', (_name, raw, name) => {
    expect(deviceDisplayName(readDeviceRecords([raw])[0])).toBe(name);
  });

  it('reads absent or damaged lists as empty', () => {
    expect(readDeviceRecords(undefined)).toEqual([]);
    expect(readClientInstallations([null, 'x', { deviceId: 'd1', issues: ['a', 3] }])).toEqual([
      { deviceId: 'd1', deviceName: '', installationId: '', health: '', clientVersion: '', heartbeatAt: '', issues: ['a'] },
    ]);
  });
});

describe('company', () => {
  it('fills missing keys with empty texts', () => {
    expect(readCompany({ companyName: '维川科技', industry: 7 })).toEqual({ ...emptyCompany(), companyName: '维川科技' });
    expect(readCompany('维川科技')).toEqual(emptyCompany());
  });

  const full = { ...emptyCompany(), companyName: 'A', contactName: 'B', contactPhone: '1', address: 'C' };
  it.each([
    ['all required keys', full, true],
    ['an address of blanks', { ...full, address: '   ' }, false],
    ['no contact', { ...full, contactName: '' }, false],
    ['optional keys may stay empty', { ...full, email: '' }, true],
  ])('%s', (_name, company, complete) => {
    expect(companyComplete(company)).toBe(complete);
  });
});
