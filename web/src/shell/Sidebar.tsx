import { LogOut, ShieldCheck } from 'lucide-react';
import { useHover } from '../ui/hooks';
import { NAV_ITEMS } from './navigation';
import type { NavItem, PageId } from './navigation';
import { useClientVersion } from './useClientVersion';
import { IconBadge } from '../ui/IconBadge';
import { StatusDot } from './StatusDot';

export interface SidebarProps {
  activePage: PageId;
  onNavigate: (page: PageId) => void;
  onLogout: () => void;
  // Said instead of "安全运行中" while backups fail; null while all is well.
  backupAlert?: string | null;
  // A backup runs: the status mark pulses until it ends.
  backupRunning?: boolean;
}

const WIDTH = 224;

function Divider() {
  return <div aria-hidden="true" style={{ height: 1, margin: '0 16px', background: 'rgba(148, 163, 184, 0.16)' }} />;
}

function NavButton({ item, active, onClick }: { item: NavItem; active: boolean; onClick: () => void }) {
  const [hovered, hover] = useHover();
  const Icon = item.icon;
  return (
    <button
      type="button"
      onClick={onClick}
      aria-current={active ? 'page' : undefined}
      {...hover}
      style={{
        position: 'relative',
        width: '100%',
        display: 'flex',
        alignItems: 'center',
        gap: 12,
        padding: '10px 12px',
        borderRadius: 10,
        textAlign: 'left',
        cursor: 'pointer',
        color: active ? '#ffffff' : '#cbd5e1',
        background: active
          ? 'linear-gradient(90deg, rgba(59, 130, 246, 0.26), rgba(99, 102, 241, 0.12))'
          : hovered
            ? 'rgba(148, 163, 184, 0.1)'
            : 'transparent',
        transition: 'background 0.15s, color 0.15s',
      }}
    >
      {active && (
        <span
          aria-hidden="true"
          style={{
            position: 'absolute',
            left: 0,
            top: 8,
            bottom: 8,
            width: 3,
            borderRadius: 2,
            background: '#60a5fa',
          }}
        />
      )}
      <IconBadge
        size={32}
        radius={8}
        color={active ? '#93c5fd' : '#94a3b8'}
        background={active ? 'rgba(96, 165, 250, 0.2)' : 'rgba(148, 163, 184, 0.1)'}
      >
        <Icon size={17} />
      </IconBadge>
      <span style={{ display: 'flex', flexDirection: 'column', minWidth: 0 }}>
        <span style={{ fontSize: 14, fontWeight: 600, lineHeight: 1.3 }}>{item.label}</span>
        <span style={{ fontSize: 11, lineHeight: 1.3, color: active ? '#bfdbfe' : '#64748b' }}>{item.description}</span>
      </span>
    </button>
  );
}

function LogoutButton({ onClick }: { onClick: () => void }) {
  const [hovered, hover] = useHover();
  return (
    <button
      type="button"
      onClick={onClick}
      {...hover}
      style={{
        width: '100%',
        display: 'flex',
        alignItems: 'center',
        gap: 12,
        padding: '9px 12px',
        borderRadius: 10,
        fontSize: 14,
        fontWeight: 500,
        cursor: 'pointer',
        color: hovered ? '#fca5a5' : '#94a3b8',
        background: hovered ? 'rgba(239, 68, 68, 0.1)' : 'transparent',
        transition: 'background 0.15s, color 0.15s',
      }}
    >
      <LogOut size={17} />
      退出登录
    </button>
  );
}

export function Sidebar({ activePage, onNavigate, onLogout, backupAlert = null, backupRunning = false }: SidebarProps) {
  const version = useClientVersion();
  return (
    <nav
      aria-label="主导航"
      style={{
        width: WIDTH,
        minWidth: WIDTH,
        height: '100%',
        display: 'flex',
        flexDirection: 'column',
        overflowY: 'auto',
        userSelect: 'none',
        color: '#e2e8f0',
        background: 'linear-gradient(180deg, #0f172a 0%, #131c35 55%, #1e1b4b 100%)',
      }}
    >
      <div style={{ display: 'flex', alignItems: 'center', gap: 12, padding: '22px 20px 20px' }}>
        <span
          style={{
            width: 38,
            height: 38,
            flexShrink: 0,
            borderRadius: 11,
            display: 'flex',
            alignItems: 'center',
            justifyContent: 'center',
            color: '#ffffff',
            background: 'linear-gradient(135deg, #3b82f6, #6366f1)',
            boxShadow: '0 6px 16px rgba(59, 130, 246, 0.35)',
          }}
        >
          <ShieldCheck size={21} />
        </span>
        <span style={{ display: 'flex', flexDirection: 'column' }}>
          <span style={{ fontSize: 17, fontWeight: 700, color: '#ffffff', lineHeight: 1.2 }}>Veltrin</span>
          <span
            style={{ fontSize: 10, fontWeight: 600, letterSpacing: 2, textTransform: 'uppercase', color: '#64748b' }}
          >
            VELTRIN
          </span>
        </span>
      </div>

      <Divider />

      <div
        style={{
          padding: '16px 20px 8px',
          fontSize: 11,
          fontWeight: 600,
          letterSpacing: 1,
          color: '#64748b',
        }}
      >
        功能
      </div>
      <div style={{ display: 'flex', flexDirection: 'column', gap: 4, padding: '0 12px' }}>
        {NAV_ITEMS.map((item) => (
          <NavButton key={item.id} item={item} active={item.id === activePage} onClick={() => onNavigate(item.id)} />
        ))}
      </div>

      <div style={{ flex: 1, minHeight: 16 }} />

      <Divider />
      <div style={{ padding: '10px 12px' }}>
        <LogoutButton onClick={onLogout} />
      </div>

      <div
        style={{
          margin: '0 12px 16px',
          padding: '10px 12px',
          borderRadius: 10,
          background: 'rgba(15, 23, 42, 0.55)',
          border: '1px solid rgba(148, 163, 184, 0.14)',
        }}
      >
        <div
          role="status"
          style={{
            display: 'flex',
            alignItems: 'center',
            gap: 8,
            fontSize: 12,
            fontWeight: 600,
            color: backupAlert ? '#fcd34d' : '#e2e8f0',
          }}
        >
          <StatusDot alert={Boolean(backupAlert)} pulse={backupRunning} />
          {backupAlert ?? '安全运行中'}
        </div>
        <div style={{ marginTop: 5, fontSize: 10.5, lineHeight: 1.5, color: '#64748b', wordBreak: 'break-word' }}>
          {`AES-256-GCM · 手机验证码 · v${version}`}
        </div>
      </div>
    </nav>
  );
}
