import { CloudDownload, Files, HardDrive, CircleCheck } from 'lucide-react';
import type { LucideIcon } from 'lucide-react';
import { CARD_STYLE } from '../../backup/file/ui/FileBackupCards';
import { IconBadge } from '../../ui/IconBadge';
import { progressLine, wholePercent, type DownloadProgressView } from '../downloadProgress';
import type { SummaryFigure } from '../rowView';

const FIGURE_LOOK: readonly { icon: LucideIcon; tint: string }[] = [
  { icon: Files, tint: '#2563eb' },
  { icon: HardDrive, tint: '#0891b2' },
  { icon: CircleCheck, tint: '#16a34a' },
];

export function SummaryCards({ figures }: { figures: readonly SummaryFigure[] }) {
  return (
    <div style={{ display: 'grid', gridTemplateColumns: 'repeat(3, minmax(0, 1fr))', gap: 16 }}>
      {figures.map((figure, i) => {
        const { icon: Icon, tint } = FIGURE_LOOK[i % FIGURE_LOOK.length];
        return (
          <section
            key={figure.label}
            aria-label={figure.label}
            style={{ ...CARD_STYLE, padding: '14px 16px', display: 'flex', alignItems: 'center', gap: 12 }}
          >
            <IconBadge size={36} radius={10} color={tint} background={`${tint}14`}>
              <Icon size={18} />
            </IconBadge>
            <div style={{ minWidth: 0 }}>
              <div style={{ fontSize: 12, color: '#64748b' }}>{figure.label}</div>
              <div
                style={{
                  marginTop: 2,
                  fontSize: 18,
                  fontWeight: 700,
                  color: '#0f172a',
                  fontVariantNumeric: 'tabular-nums',
                  whiteSpace: 'nowrap',
                  overflow: 'hidden',
                  textOverflow: 'ellipsis',
                }}
              >
                {figure.value}
              </div>
            </div>
          </section>
        );
      })}
    </div>
  );
}

export function ProgressBar({ percent, height = 8 }: { percent: number; height?: number }) {
  return (
    <div
      role="progressbar"
      aria-valuemin={0}
      aria-valuemax={100}
      aria-valuenow={percent}
      style={{ height, borderRadius: height / 2, background: '#e2e8f0', overflow: 'hidden', minWidth: 0 }}
    >
      <div
        style={{
          width: `${percent}%`,
          height: '100%',
          borderRadius: height / 2,
          background: 'linear-gradient(90deg, #3b82f6, #6366f1)',
          transition: 'width 0.3s ease',
        }}
      />
    </div>
  );
}

export function DownloadProgressCard({ progress }: { progress: DownloadProgressView }) {
  const percent = wholePercent(progress.overallProgress);
  const line = progressLine(progress);
  return (
    <section
      aria-label="下载进度"
      style={{ ...CARD_STYLE, padding: 18, border: '1px solid #bfdbfe', background: 'linear-gradient(135deg, #eff6ff, #ffffff)' }}
    >
      <div style={{ display: 'flex', alignItems: 'center', gap: 10 }}>
        <IconBadge size={32} radius={9} color="#2563eb" background="#dbeafe">
          <CloudDownload size={17} />
        </IconBadge>
        <span
          title={line}
          style={{
            flex: 1,
            minWidth: 0,
            fontSize: 14,
            fontWeight: 600,
            color: '#0f172a',
            overflow: 'hidden',
            textOverflow: 'ellipsis',
            whiteSpace: 'nowrap',
          }}
        >
          {line}
        </span>
        <span style={{ fontSize: 18, fontWeight: 700, color: '#2563eb', fontVariantNumeric: 'tabular-nums' }}>
          {`${percent}%`}
        </span>
      </div>
      <div style={{ marginTop: 12 }}>
        <ProgressBar percent={percent} />
      </div>
    </section>
  );
}
