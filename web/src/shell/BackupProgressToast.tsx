import { CloudUpload } from 'lucide-react';

export interface BackupProgressToastProps {
  // Overall progress in percent of the running backup; null when none runs or it is not known.
  progress: number | null;
  // False on the backup page, which shows the progress itself.
  visible: boolean;
}

function clampPercent(value: number): number {
  if (!Number.isFinite(value)) return 0;
  return Math.min(100, Math.max(0, value));
}

export function BackupProgressToast({ progress, visible }: BackupProgressToastProps) {
  if (!visible || progress === null) return null;
  const percent = clampPercent(progress);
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
        border: '1px solid #e2e8f0',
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
            background: '#eff6ff',
            color: '#2563eb',
            animation: 'pulse-soft 1s ease-in-out infinite',
          }}
        >
          <CloudUpload size={16} />
        </span>
        <span style={{ flex: 1, fontSize: 14, fontWeight: 600, color: '#0f172a' }}>备份上传中</span>
        <span style={{ fontSize: 14, fontWeight: 700, color: '#2563eb', fontVariantNumeric: 'tabular-nums' }}>
          {`${percent.toFixed(1)}%`}
        </span>
      </div>
      <div style={{ marginTop: 10, height: 5, borderRadius: 3, background: '#e2e8f0', overflow: 'hidden' }}>
        <div
          style={{
            width: `${percent}%`,
            height: '100%',
            borderRadius: 3,
            background: 'linear-gradient(90deg, #3b82f6, #6366f1)',
            transition: 'width 0.3s ease',
          }}
        />
      </div>
    </div>
  );
}
