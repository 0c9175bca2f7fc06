import { describe, expect, it } from 'vitest';
import type { ClientInstallation, DeviceRecord } from './accountRecords';
import { currentDeviceLine, deviceBlockView, failureText, revokeDescription, type DeviceViewContext } from './deviceView';

const LOCAL = 'a'.repeat(20) + 'local';
const own: DeviceRecord = { id: 'dev-own-0001', deviceName: '财务电脑', installationId: LOCAL, status: 'active' };
const other: DeviceRecord = { id: 'dev-other-01', installationId: 'b'.repeat(64), status: 'active', platform: 'windows' };
const legacy: DeviceRecord = { id: 'dev-legacy', installationId: 'legacy-default', status: 'revoked' };
const client = (deviceId: string, installationId: string, changes: Partial<ClientInstallation> = {}): ClientInstallation => ({
  deviceId,
  deviceName: '笔记本',
  installationId,
  health: 'normal',
  clientVersion: '0.1.43',
  heartbeatAt: '2026-01-02 03:04:05',
  issues: [],
  ...changes,
});
const context: DeviceViewContext = { profileDeviceId: own.id, localInstallationId: LOCAL, listAvailable: true };

describe('deviceBlockView', () => {
  it.each<[string, DeviceRecord, ClientInstallation[], Partial<DeviceViewContext>, Partial<ReturnType<typeof deviceBlockView>>]>([
    ['this computer, never revocable', own, [], {}, { name: '财务电脑（本机）', revocable: false, emptyText: `尚未上报设备心跳 · 本机安装编号 ${LOCAL.slice(0, 16)}` }],
    ['this computer before its installation is known', own, [], { localInstallationId: null }, { emptyText: '尚未上报设备心跳' }],
    ['another active device', other, [], {}, { name: '设备', platform: 'windows', revocable: true, emptyText: '尚未上报设备心跳' }],
    ['another device without a device list', other, [], { listAvailable: false }, { revocable: false }],
    [
      "a record holding this computer's installation, the profile naming no device",
      other,
      [client(other.id, LOCAL)],
      { profileDeviceId: undefined },
      { revocable: false },
    ],
    ['a revoked default record', legacy, [], {}, { name: '默认设备', revocable: false }],
  ])('%s', (_name, record, clients, changes, expected) => {
    expect(deviceBlockView(record, clients, { ...context, ...changes })).toMatchObject(expected);
  });

  it('shows the installations of the record with health, issues and this computer marked', () => {
    const view = deviceBlockView(
      own,
      [
        client(own.id, LOCAL, { deviceName: 'PC-01' }),
        client(own.id, 'c'.repeat(40), { health: 'attention', issues: ['定时备份未就绪', '最近 2 次备份失败'], heartbeatAt: '' }),
        client(other.id, 'd'.repeat(40)),
      ],
      context,
    );
    expect(view.emptyText).toBeNull();
    expect(view.installations).toEqual([
      {
        name: 'PC-01（本机）',
        status: { label: '在线 · 正常', color: '#15803d' },
        installationId: LOCAL,
        installationShort: LOCAL.slice(0, 16),
        clientVersion: '0.1.43',
        heartbeat: '2026/1/2 11:04:05',
        issues: null,
      },
      expect.objectContaining({
        name: '笔记本',
        status: { label: '在线 · 需关注', color: '#b45309' },
        heartbeat: '未记录',
        issues: '定时备份未就绪；最近 2 次备份失败',
      }),
    ]);
  });

  it('marks every installation of a revoked record as revoked', () => {
    const view = deviceBlockView({ ...other, status: 'revoked' }, [client(other.id, 'e'.repeat(40), { health: 'offline' })], context);
    expect(view.installations[0].status).toEqual({ label: '已停用', color: '#dc2626' });
  });
});

describe('texts', () => {
  it.each([
    [revokeDescription(own), '停用 财务电脑（dev-own-）后该设备不能继续访问，文件保留。请验证手机号。'],
    [revokeDescription(other), '停用 设备（dev-othe）后该设备不能继续访问，文件保留。请验证手机号。'],
    [currentDeviceLine({ deviceName: 'PC', deviceId: '0123456789' }), 'PC · 01234567（当前设备）'],
    [currentDeviceLine({}), '当前设备 · 未登记（当前设备）'],
    [failureText(new Error('拒绝'), '失败'), '拒绝'],
    [failureText('运行状态不可用', '失败'), '运行状态不可用'],
    [failureText({ code: 'x' }, '失败'), '失败'],
    [failureText(new Error(''), '失败'), '失败'],
  ])('%s', (actual, expected) => {
    expect(actual).toBe(expected);
  });
});
