import { CloudOff, RefreshCw } from 'lucide-react';
import { SecondaryButton } from './Button';
import { Spinner } from './Spinner';

// "重试" beside a load that failed; spinning while the new attempt runs. Beside a line of text it
// reaches into the line's padding, so the line keeps its height and the text its place.
export function RetryButton({ onClick, busy = false }: { onClick: () => void; busy?: boolean }) {
  return (
    <SecondaryButton
      onClick={onClick}
      disabled={busy}
      style={{ height: 28, margin: '-4px -4px -4px 0', padding: '0 12px', fontSize: 12.5, flexShrink: 0 }}
    >
      {busy ? <Spinner size={14} /> : <RefreshCw size={14} />}
      重试
    </SecondaryButton>
  );
}

// In place of a list that could not be loaded, which must not read as an empty one.
export function LoadFailureState({ message, onRetry, busy }: { message: string; onRetry: () => void; busy?: boolean }) {
  return (
    <div
      role="alert"
      style={{
        padding: '22px 16px',
        borderRadius: 12,
        border: '1px dashed #fca5a5',
        background: '#fef2f2',
        display: 'flex',
        flexDirection: 'column',
        alignItems: 'center',
        gap: 10,
        color: '#b91c1c',
        fontSize: 13,
        lineHeight: 1.6,
        textAlign: 'center',
      }}
    >
      <CloudOff size={24} color="#f87171" />
      <span style={{ maxWidth: 460, wordBreak: 'break-word' }}>{message}</span>
      <div style={{ padding: '4px 4px 4px 0' }}>
        <RetryButton onClick={onRetry} busy={busy} />
      </div>
    </div>
  );
}

export function LoadingState() {
  return (
    <div role="status" style={{ padding: '28px 0', display: 'flex', justifyContent: 'center', gap: 8, color: '#64748b', fontSize: 13 }}>
      <Spinner size={16} color="#3b82f6" />
      加载中...
    </div>
  );
}
