import { CloudUpload, TriangleAlert } from 'lucide-react';

export interface BackupProgressToastProps {
  // Overall progress in percent of the running backup; null when none runs or it is not known.
  progress: number | null;
  // False on the backup page, which shows the progress itself.
  visible: boolean;
  // Said instead of "备份上传中" while the uploads fail.
  trouble?: string | null;
}

function clampPercent(value: number): number {
  if (!Number.isFinite(value)) return 0;
  return Math.min(100, Math.max(0, value));
}

export function BackupProgressToast({ progress, visible, trouble = null }: BackupProgressToastProps) {
  if (!visible || progress === null) return null;
  const percent = clampPercent(progress);
  const Icon = trouble ? TriangleAlert : CloudUpload;
  return (
    <div
      role="status"
      aria-live="polite"
      style={{
        position: 'fixed',
        right: 22,
        bottom: 22,
        zIndex: 900,
        width: 280,
        padding: '14px 16px',
        borderRadius: 14,
        background: '#ffffff',
        border: trouble ? '1px solid #fcd34d' : '1px solid #e2e8f0',
        boxShadow: '0 16px 40px rgba(15, 23, 42, 0.16)',
      }}
    >
      <div style={{ display: 'flex', alignItems: 'center', gap: 10 }}>
        <span
          style={{
            width: 30,
            height: 30,
            flexShrink: 0,
            borderRadius: 8,
            display: 'flex',
            alignItems: 'center',
            justifyContent: 'center',
            background: trouble ? '#fef3c7' : '#eff6ff',
            color: trouble ? '#b45309' : '#2563eb',
            animation: 'pulse-soft 1s ease-in-out infinite',
          }}
        >
          <Icon size={16} />
        </span>
        <span style={{ flex: 1, minWidth: 0, fontSize: 14, fontWeight: 600, color: trouble ? '#92400e' : '#0f172a' }}>
          {trouble ? '备份上传受阻' : '备份上传中'}
        </span>
        <span
          style={{
            fontSize: 14,
            fontWeight: 700,
            color: trouble ? '#b45309' : '#2563eb',
            fontVariantNumeric: 'tabular-nums',
          }}
        >
          {`${percent.toFixed(1)}%`}
        </span>
      </div>
      {trouble && <div style={{ marginTop: 8, fontSize: 12, lineHeight: 1.5, color: '#b45309' }}>{trouble}</div>}
      <div style={{ marginTop: 10, height: 5, borderRadius: 3, background: '#e2e8f0', overflow: 'hidden' }}>
        <div
          style={{
            width: `${percent}%`,
            height: '100%',
            borderRadius: 3,
            background: trouble ? '#f59e0b' : 'linear-gradient(90deg, #3b82f6, #6366f1)',
            transition: 'width 0.3s ease',
          }}
        />
      </div>
    </div>
  );
}
