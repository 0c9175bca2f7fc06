import {
  ArrowRight,
  CircleCheck,
  Clock,
  CloudDownload,
  CloudUpload,
  Database,
  Files,
  KeyRound,
  Lock,
  ShieldCheck,
  Smartphone,
  X,
} from 'lucide-react';
import type { LucideIcon } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';
import { user } from '../api/operations';
import { formatBytes, formatRelativeTime } from '../lib/format';
import { JUST_REGISTERED_KEY } from '../lib/storageKeys';
import { useAliveRef, useHover, useNow } from '../ui/hooks';
import { DEFAULT_STORAGE_LIMIT, profileStorageLimit } from './stats';
import type { DashboardStats } from './stats';
import { GAUGE_RADIUS, gaugeDash, usedShare } from './usage';
import { IconBadge } from '../ui/IconBadge';
import { keptRowsNotice, LIST_NOT_LOADED, type ListStatus } from '../lib/listState';
import { RetryButton } from '../ui/LoadFailure';
import { ErrorLine } from '../ui/Messages';
import { StatusDot } from '../shell/StatusDot';

export interface DashboardProps {
  stats: DashboardStats;
  // Whether the figures could be read; failed before any was: none are shown.
  statsStatus?: ListStatus;
  onRetryStats?: () => void;
  onNavigateBackup: () => void;
  onNavigateDownload: () => void;
  // Said instead of "系统正常" while backups fail.
  backupAlert?: string | null;
}

const CARD_STYLE = {
  borderRadius: 16,
  background: '#ffffff',
  border: '1px solid #e2e8f0',
  boxShadow: '0 1px 3px rgba(15, 23, 42, 0.04)',
} as const;

// The account's storage limit, asked once per visit; the default stays when the profile fails.
function useStorageLimit(): number {
  const [limit, setLimit] = useState(DEFAULT_STORAGE_LIMIT);
  const alive = useAliveRef();
  const asked = useRef(false);
  useEffect(() => {
    if (asked.current) return;
    asked.current = true;
    user
      .getProfile()
      .then((profile) => {
        const value = profileStorageLimit(profile?.storageLimit);
        if (alive.current && value !== null) setLimit(value);
      })
      .catch(() => undefined);
  }, [alive]);
  return limit;
}

export function Dashboard({
  stats,
  statsStatus = LIST_NOT_LOADED,
  onRetryStats,
  onNavigateBackup,
  onNavigateDownload,
  backupAlert = null,
}: DashboardProps) {
  const [welcome, setWelcome] = useState(() => localStorage.getItem(JUST_REGISTERED_KEY) === '1');
  const storageLimit = useStorageLimit();
  const now = useNow(30_000);

  const closeWelcome = () => {
    localStorage.removeItem(JUST_REGISTERED_KEY);
    setWelcome(false);
  };

  const unknown = !statsStatus.loaded && statsStatus.failure !== null;
  const sizeText = unknown ? '—' : formatBytes(stats.totalSize);
  const filesText = unknown ? '—' : String(stats.totalFiles);
  const lastBackup = unknown ? '—' : stats.lastBackupTime ? formatRelativeTime(stats.lastBackupTime, now) : '暂无';

  return (
    <div style={{ maxWidth: 1120, margin: '0 auto', padding: 28, display: 'flex', flexDirection: 'column', gap: 20 }}>
      {welcome && (
        <WelcomeBanner
          onStart={() => {
            closeWelcome();
            onNavigateBackup();
          }}
          onClose={closeWelcome}
        />
      )}

      {statsStatus.failure !== null && (
        <ErrorLine
          message={keptRowsNotice(statsStatus)}
          action={onRetryStats && <RetryButton onClick={onRetryStats} />}
        />
      )}

      <OverviewBand
        filesText={filesText}
        totalSize={stats.totalSize}
        sizeText={sizeText}
        storageLimit={storageLimit}
        backupAlert={backupAlert}
      />

      <div style={{ display: 'grid', gridTemplateColumns: 'repeat(3, minmax(0, 1fr))', gap: 16 }}>
        <FigureCard icon={Files} tint="#2563eb" background="#eff6ff" label="备份文件" value={filesText} suffix={unknown ? undefined : '个'} />
        <FigureCard icon={Database} tint="#7c3aed" background="#f5f3ff" label="数据总量" value={sizeText} />
        <FigureCard icon={Clock} tint="#059669" background="#ecfdf5" label="最近备份" value={lastBackup} />
      </div>

      <div style={{ display: 'grid', gridTemplateColumns: 'repeat(2, minmax(0, 1fr))', gap: 16 }}>
        <ShortcutCard
          icon={CloudUpload}
          gradient="linear-gradient(135deg, #3b82f6, #4f46e5)"
          title="开始备份"
          description="选择文件夹，一键加密备份到安全存储"
          action="新建备份"
          onClick={onNavigateBackup}
        />
        <ShortcutCard
          icon={CloudDownload}
          gradient="linear-gradient(135deg, #10b981, #0d9488)"
          title="下载文件"
          description="从云端下载并解密还原备份文件"
          action="前往下载"
          onClick={onNavigateDownload}
        />
      </div>

      <SecurityCard />
    </div>
  );
}

function WelcomeBanner({ onStart, onClose }: { onStart: () => void; onClose: () => void }) {
  return (
    <section
      style={{
        position: 'relative',
        display: 'flex',
        alignItems: 'flex-start',
        gap: 14,
        padding: '18px 48px 18px 20px',
        borderRadius: 16,
        border: '1px solid #bbf7d0',
        background: 'linear-gradient(135deg, #f0fdf4, #ecfeff)',
      }}
    >
      <IconBadge size={40} radius={12} color="#ffffff" background="#22c55e">
        <CircleCheck size={22} />
      </IconBadge>
      <div style={{ flex: 1, minWidth: 0 }}>
        <h2 style={{ fontSize: 16, fontWeight: 700, color: '#14532d' }}>欢迎使用Veltrin，账号已就绪</h2>
        <p style={{ marginTop: 4, fontSize: 13, lineHeight: 1.6, color: '#166534' }}>
          加密密钥已为您生成并同步。下一步：选择要备份的文件夹或数据库，开启第一次加密备份。
        </p>
        <button
          type="button"
          onClick={onStart}
          style={{
            marginTop: 12,
            height: 34,
            padding: '0 14px',
            display: 'inline-flex',
            alignItems: 'center',
            gap: 4,
            borderRadius: 8,
            fontSize: 13,
            fontWeight: 600,
            color: '#ffffff',
            background: '#16a34a',
            cursor: 'pointer',
          }}
        >
          开始第一次备份 <ArrowRight size={15} />
        </button>
      </div>
      <button
        type="button"
        aria-label="关闭"
        onClick={onClose}
        style={{
          position: 'absolute',
          top: 12,
          right: 12,
          width: 28,
          height: 28,
          borderRadius: 8,
          display: 'flex',
          alignItems: 'center',
          justifyContent: 'center',
          color: '#4d7c0f',
          cursor: 'pointer',
        }}
      >
        <X size={16} />
      </button>
    </section>
  );
}

interface OverviewBandProps {
  filesText: string;
  totalSize: number;
  sizeText: string;
  storageLimit: number;
  backupAlert: string | null;
}

function OverviewBand({ filesText, totalSize, sizeText, storageLimit, backupAlert }: OverviewBandProps) {
  const share = usedShare(totalSize, storageLimit);
  return (
    <section
      style={{
        position: 'relative',
        overflow: 'hidden',
        display: 'flex',
        alignItems: 'center',
        gap: 24,
        padding: '26px 30px',
        borderRadius: 18,
        color: '#ffffff',
        background: 'linear-gradient(135deg, #0f172a 0%, #1e3a8a 60%, #4338ca 100%)',
        boxShadow: '0 14px 34px rgba(30, 58, 138, 0.25)',
      }}
    >
      <div
        aria-hidden="true"
        style={{
          position: 'absolute',
          right: 120,
          top: -70,
          width: 220,
          height: 220,
          borderRadius: '50%',
          background: 'radial-gradient(circle, rgba(96, 165, 250, 0.25), rgba(96, 165, 250, 0) 70%)',
        }}
      />
      <div style={{ position: 'relative', flex: 1, minWidth: 0 }}>
        <div
          style={{
            display: 'inline-flex',
            alignItems: 'center',
            gap: 7,
            padding: '4px 10px',
            borderRadius: 999,
            fontSize: 12,
            fontWeight: 500,
            color: backupAlert ? '#fde68a' : '#bbf7d0',
            background: backupAlert ? 'rgba(245, 158, 11, 0.18)' : 'rgba(34, 197, 94, 0.14)',
          }}
        >
          <StatusDot alert={Boolean(backupAlert)} />
          {backupAlert ?? '系统正常'}
        </div>
        <h1 style={{ marginTop: 12, fontSize: 24, fontWeight: 700 }}>数据保护概览</h1>
        <p style={{ marginTop: 8, fontSize: 14, color: '#c7d2fe' }}>
          已保护 <strong style={{ color: '#ffffff', fontWeight: 700 }}>{filesText}</strong> 个文件， 共{' '}
          <strong style={{ color: '#ffffff', fontWeight: 700 }}>{sizeText}</strong>
        </p>
      </div>
      <UsageGauge share={share} filled={totalSize > 0} />
    </section>
  );
}

function UsageGauge({ share, filled }: { share: number; filled: boolean }) {
  const [drawn, gap] = gaugeDash(share);
  return (
    <div style={{ position: 'relative', width: 120, height: 120, flexShrink: 0 }}>
      <svg width={120} height={120} viewBox="0 0 120 120" aria-hidden="true">
        <circle cx={60} cy={60} r={GAUGE_RADIUS} fill="none" stroke="rgba(255, 255, 255, 0.14)" strokeWidth={8} />
        {filled && (
          <circle
            cx={60}
            cy={60}
            r={GAUGE_RADIUS}
            fill="none"
            stroke="#60a5fa"
            strokeWidth={8}
            // Square ends, so the arc covers exactly the used share of the circle.
            strokeLinecap="butt"
            strokeDasharray={`${drawn} ${gap}`}
            strokeDashoffset={0}
            transform="rotate(-90 60 60)"
            style={{ transition: 'stroke-dasharray 0.6s ease' }}
          />
        )}
      </svg>
      <div
        style={{
          position: 'absolute',
          inset: 0,
          display: 'flex',
          flexDirection: 'column',
          alignItems: 'center',
          justifyContent: 'center',
        }}
      >
        <span style={{ fontSize: 20, fontWeight: 700, fontVariantNumeric: 'tabular-nums' }}>{`${share.toFixed(1)}%`}</span>
        <span style={{ marginTop: 2, fontSize: 11, color: '#a5b4fc' }}>已使用</span>
      </div>
    </div>
  );
}

interface FigureCardProps {
  icon: LucideIcon;
  tint: string;
  background: string;
  label: string;
  value: string;
  suffix?: string;
}

function FigureCard({ icon: Icon, tint, background, label, value, suffix }: FigureCardProps) {
  return (
    <div style={{ ...CARD_STYLE, padding: 20, display: 'flex', alignItems: 'center', gap: 14, minWidth: 0 }}>
      <span
        style={{
          width: 44,
          height: 44,
          flexShrink: 0,
          borderRadius: 12,
          display: 'flex',
          alignItems: 'center',
          justifyContent: 'center',
          color: tint,
          background,
        }}
      >
        <Icon size={22} />
      </span>
      <div style={{ minWidth: 0 }}>
        <div style={{ fontSize: 13, color: '#64748b' }}>{label}</div>
        <div
          style={{
            marginTop: 4,
            fontSize: 22,
            fontWeight: 700,
            color: '#0f172a',
            whiteSpace: 'nowrap',
            overflow: 'hidden',
            textOverflow: 'ellipsis',
          }}
        >
          {value}
          {suffix && <span style={{ marginLeft: 4, fontSize: 13, fontWeight: 500, color: '#64748b' }}>{suffix}</span>}
        </div>
      </div>
    </div>
  );
}

interface ShortcutCardProps {
  icon: LucideIcon;
  gradient: string;
  title: string;
  description: string;
  action: string;
  onClick: () => void;
}

function ShortcutCard({ icon: Icon, gradient, title, description, action, onClick }: ShortcutCardProps) {
  const [hovered, hover] = useHover();
  return (
    <button
      type="button"
      onClick={onClick}
      {...hover}
      style={{
        ...CARD_STYLE,
        padding: 20,
        display: 'flex',
        alignItems: 'flex-start',
        gap: 16,
        textAlign: 'left',
        cursor: 'pointer',
        minWidth: 0,
        transform: hovered ? 'translateY(-3px)' : 'none',
        boxShadow: hovered ? '0 14px 30px rgba(15, 23, 42, 0.1)' : CARD_STYLE.boxShadow,
        borderColor: hovered ? '#cbd5e1' : '#e2e8f0',
        transition: 'transform 0.2s ease, box-shadow 0.2s ease, border-color 0.2s ease',
      }}
    >
      <IconBadge size={48} radius={14} color="#ffffff" background={gradient}>
        <Icon size={24} />
      </IconBadge>
      <span style={{ display: 'flex', flexDirection: 'column', minWidth: 0 }}>
        <span style={{ fontSize: 16, fontWeight: 700, color: '#0f172a' }}>{title}</span>
        <span style={{ marginTop: 4, fontSize: 13, lineHeight: 1.5, color: '#64748b' }}>{description}</span>
        <span
          style={{
            marginTop: 10,
            display: 'inline-flex',
            alignItems: 'center',
            gap: 4,
            fontSize: 13,
            fontWeight: 600,
            color: '#2563eb',
          }}
        >
          {action}
          <ArrowRight size={14} style={{ transform: hovered ? 'translateX(3px)' : 'none', transition: 'transform 0.2s' }} />
        </span>
      </span>
    </button>
  );
}

const SECURITY_ITEMS: { icon: LucideIcon; label: string; value: string; note: string }[] = [
  { icon: Lock, label: '加密算法', value: 'AES-256-GCM', note: '军事级加密' },
  { icon: Smartphone, label: '登录方式', value: '手机验证码', note: '仅需验证码' },
  { icon: KeyRound, label: '数据保护', value: '托管密钥', note: '验证码恢复' },
];

function SecurityCard() {
  return (
    <section style={{ ...CARD_STYLE, padding: 22 }}>
      <h2 style={{ display: 'flex', alignItems: 'center', gap: 8, fontSize: 16, fontWeight: 700, color: '#0f172a' }}>
        <ShieldCheck size={18} color="#2563eb" />
        安全保障
      </h2>
      <div style={{ marginTop: 16, display: 'grid', gridTemplateColumns: 'repeat(3, minmax(0, 1fr))', gap: 12 }}>
        {SECURITY_ITEMS.map(({ icon: Icon, label, value, note }) => (
          <div
            key={label}
            style={{
              padding: 14,
              borderRadius: 12,
              background: '#f8fafc',
              border: '1px solid #f1f5f9',
              display: 'flex',
              alignItems: 'center',
              gap: 12,
              minWidth: 0,
            }}
          >
            <IconBadge size={36} radius={10} color="#2563eb" background="#eff6ff">
              <Icon size={18} />
            </IconBadge>
            <div style={{ minWidth: 0 }}>
              <div style={{ fontSize: 12, color: '#64748b' }}>{label}</div>
              <div style={{ marginTop: 2, fontSize: 14, fontWeight: 700, color: '#0f172a' }}>{value}</div>
              <div style={{ marginTop: 2, fontSize: 12, color: '#94a3b8' }}>{note}</div>
            </div>
          </div>
        ))}
      </div>
    </section>
  );
}
