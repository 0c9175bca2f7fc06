import { Ban, MonitorSmartphone, RefreshCw } from 'lucide-react';
import { useCallback, useEffect, useRef, useState } from 'react';
import { ApiError } from '../api/client';
import { getDeviceIdentityCached } from '../api/identity';
import { device, user, type UserProfile } from '../api/operations';
import { ChallengeDialog } from '../auth/ChallengeDialog';
import { isDesktopShell } from '../desktop/framework';
import { loadFailureText } from '../lib/listState';
import { RetryButton } from '../ui/LoadFailure';
import { ErrorLine } from '../ui/Messages';
import { useAliveRef, useHover, useShownInterval } from '../ui/hooks';
import { readClientInstallations, readDeviceRecords, type ClientInstallation, type DeviceRecord } from './accountRecords';
import { currentDeviceLine, deviceBlockView, failureText, revokeDescription, type DeviceBlockView, type InstallationView } from './deviceView';
import { MONO_FONT, SettingsCard } from './SettingsControls';

const REFRESH_MS = 30_000;

type Availability = 'unknown' | 'available' | 'missing';

function useDeviceList() {
  const alive = useAliveRef();
  const [profile, setProfile] = useState<UserProfile | null>(null);
  const [devices, setDevices] = useState<DeviceRecord[]>([]);
  const [clients, setClients] = useState<ClientInstallation[]>([]);
  const [availability, setAvailability] = useState<Availability>('unknown');
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState<string | null>(null);
  // The error shown is a failed load's, which "重试" repeats.
  const [loadFailed, setLoadFailed] = useState(false);
  // Only the newest load lands, so a slow timed refresh cannot undo a later one.
  const sequence = useRef(0);

  const load = useCallback(async () => {
    const own = ++sequence.current;
    const current = () => alive.current && own === sequence.current;
    // A refresh keeps the last known availability, so the revoke buttons do not blink away
    // under the pointer every 30 s; the refresh icon spins instead.
    setLoading(true);
    try {
      const loaded = (await user.getProfile()) ?? {};
      if (!current()) return;
      setProfile(loaded);
      try {
        const list = await device.list();
        if (!current()) return;
        setDevices(readDeviceRecords(list?.devices));
        setClients(readClientInstallations(list?.clients));
        setAvailability('available');
      } catch (failure) {
        if (!(failure instanceof ApiError && failure.status === 404)) throw failure;
        if (!current()) return;
        setDevices([]);
        setClients([]);
        setAvailability('missing');
      }
      setError(null);
      setLoadFailed(false);
    } catch (failure) {
      if (!current()) return;
      setError(loadFailureText('设备信息加载失败', failure));
      setLoadFailed(true);
    } finally {
      if (current()) setLoading(false);
    }
  }, [alive]);

  useEffect(() => {
    void load();
  }, [load]);
  useShownInterval(() => void load(), REFRESH_MS);

  const setRevokeError = useCallback((text: string) => {
    setError(text);
    setLoadFailed(false);
  }, []);
  return { profile, devices, clients, availability, loading, error, loadFailed, setRevokeError, load };
}

function useLocalInstallationId(): string | null {
  const [id, setId] = useState<string | null>(null);
  useEffect(() => {
    if (!isDesktopShell) return;
    let alive = true;
    getDeviceIdentityCached().then(
      (identity) => alive && setId(identity.installationId || null),
      () => undefined,
    );
    return () => {
      alive = false;
    };
  }, []);
  return id;
}

function RefreshButton({ onClick, spinning }: { onClick: () => void; spinning: boolean }) {
  const [hovered, hover] = useHover();
  return (
    <button
      type="button"
      title="刷新设备状态"
      aria-label="刷新设备状态"
      onClick={onClick}
      {...hover}
      style={{
        width: 32,
        height: 32,
        borderRadius: 8,
        display: 'flex',
        alignItems: 'center',
        justifyContent: 'center',
        color: '#475569',
        background: hovered ? '#f1f5f9' : 'transparent',
        cursor: 'pointer',
      }}
    >
      <RefreshCw size={16} style={spinning ? { animation: 'spin 1s linear infinite' } : undefined} />
    </button>
  );
}

function Installation({ view }: { view: InstallationView }) {
  return (
    <li style={{ padding: '10px 12px', borderRadius: 10, background: '#f8fafc', display: 'flex', flexDirection: 'column', gap: 4, minWidth: 0 }}>
      <div style={{ display: 'flex', alignItems: 'center', gap: 10, flexWrap: 'wrap' }}>
        <span style={{ fontSize: 13, fontWeight: 600, color: '#0f172a', minWidth: 0, wordBreak: 'break-all' }}>{view.name}</span>
        <span style={{ fontSize: 12, fontWeight: 600, color: view.status.color }}>{view.status.label}</span>
      </div>
      <p style={{ fontSize: 12, color: '#64748b', minWidth: 0, wordBreak: 'break-all' }}>
        安装编号：
        <span title={view.installationId} style={{ fontFamily: MONO_FONT }}>
          {view.installationShort}
        </span>
        {` · 版本 ${view.clientVersion}`}
      </p>
      <p style={{ fontSize: 12, color: '#64748b' }}>最近心跳：{view.heartbeat}</p>
      {view.issues && <p style={{ fontSize: 12, color: '#b45309', wordBreak: 'break-word' }}>{view.issues}</p>}
    </li>
  );
}

function DeviceBlock({ view, busy, onRevoke }: { view: DeviceBlockView; busy: boolean; onRevoke: () => void }) {
  return (
    <article
      aria-label={view.name}
      style={{ padding: 14, borderRadius: 12, border: '1px solid #e2e8f0', display: 'flex', flexDirection: 'column', gap: 8, minWidth: 0 }}
    >
      <div style={{ display: 'flex', alignItems: 'center', gap: 12 }}>
        <h3 style={{ flex: 1, minWidth: 0, fontSize: 14, fontWeight: 700, color: '#0f172a', wordBreak: 'break-all' }}>{view.name}</h3>
        {view.revocable && (
          <button
            type="button"
            onClick={onRevoke}
            disabled={busy}
            style={{
              height: 30,
              padding: '0 12px',
              display: 'inline-flex',
              alignItems: 'center',
              gap: 6,
              borderRadius: 8,
              border: '1px solid #fecaca',
              background: busy ? '#f8fafc' : '#fef2f2',
              color: busy ? '#94a3b8' : '#dc2626',
              fontSize: 12,
              fontWeight: 600,
              cursor: busy ? 'not-allowed' : 'pointer',
              flexShrink: 0,
            }}
          >
            <Ban size={14} />
            停用设备
          </button>
        )}
      </div>
      {view.platform && (
        <p style={{ fontSize: 12, color: '#64748b' }}>
          平台 <span style={{ color: '#334155' }}>{view.platform}</span>
        </p>
      )}
      {view.installations.length > 0 ? (
        <ul style={{ listStyle: 'none', display: 'flex', flexDirection: 'column', gap: 8 }}>
          {view.installations.map((installation) => (
            <Installation key={installation.installationId} view={installation} />
          ))}
        </ul>
      ) : (
        <p style={{ fontSize: 12, color: '#94a3b8', wordBreak: 'break-all' }}>{view.emptyText}</p>
      )}
    </article>
  );
}

export function DevicesSection() {
  const alive = useAliveRef();
  const { profile, devices, clients, availability, loading, error, loadFailed, setRevokeError, load } = useDeviceList();
  const localInstallationId = useLocalInstallationId();
  const [pending, setPending] = useState<DeviceRecord | null>(null);
  const [busy, setBusy] = useState(false);

  if (!profile && !error) return null;

  const revoke = async (record: DeviceRecord, challengeToken: string) => {
    setBusy(true);
    setPending(null);
    try {
      await device.revoke(record.id, challengeToken);
      await load();
    } catch (failure) {
      if (alive.current) setRevokeError(failureText(failure, '停用失败'));
    } finally {
      if (alive.current) setBusy(false);
    }
  };

  const context = { profileDeviceId: profile?.deviceId, localInstallationId, listAvailable: availability === 'available' };
  return (
    <SettingsCard
      icon={MonitorSmartphone}
      color="#7c3aed"
      title="我的设备"
      action={<RefreshButton onClick={() => void load()} spinning={loading} />}
    >
      <ErrorLine message={error} action={loadFailed ? <RetryButton onClick={() => void load()} busy={loading} /> : undefined} />
      {availability === 'unknown' && profile && !error && <p style={{ fontSize: 13, color: '#64748b' }}>正在加载设备信息…</p>}
      {availability === 'missing' && profile && !error && <p style={{ fontSize: 13, color: '#334155' }}>{currentDeviceLine(profile)}</p>}
      {devices.map((record) => (
        <DeviceBlock
          key={record.id}
          view={deviceBlockView(record, clients, context)}
          busy={busy}
          onRevoke={() => setPending(record)}
        />
      ))}
      {pending && (
        <ChallengeDialog
          title="停用设备"
          description={revokeDescription(pending)}
          onCancel={() => setPending(null)}
          onSuccess={(token) => void revoke(pending, token)}
        />
      )}
    </SettingsCard>
  );
}
