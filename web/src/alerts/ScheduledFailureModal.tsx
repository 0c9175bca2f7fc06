import { TriangleExclamationPoint } from 'lucide-react';
import { useEffect, useId, useState } from 'react';
import { DialogCloseButton } from '../ui/Button';
import { IconBadge } from '../ui/IconBadge';
import { ModalFrame } from '../ui/ModalFrame';
import { useFailureAlerts } from './useFailureAlerts';

const HINT = '💡 请检查网络连接、存储空间和备份配置，然后重试。如问题持续，请联系技术支持。';
const MONO = 'ui-monospace, SFMono-Regular, Menlo, Consolas, monospace';

function localTimeText(timestamp: string): string {
  const time = new Date(timestamp);
  return Number.isNaN(time.getTime()) ? timestamp : time.toLocaleString('zh-CN');
}

// Opened by an alert of a scheduled run; while open it shows the latest alert of any run.
export function ScheduledFailureModal() {
  const { lastFailure, clearLastFailure } = useFailureAlerts();
  const [open, setOpen] = useState(false);
  const titleId = useId();

  useEffect(() => {
    if (lastFailure?.isScheduled) setOpen(true);
  }, [lastFailure]);

  if (!open || !lastFailure) return null;
  const close = () => {
    setOpen(false);
    clearLastFailure();
  };
  return (
    // Above every other overlay of the main screen.
    <div style={{ position: 'relative', zIndex: 9999 }}>
      <ModalFrame
        width={520}
        labelledBy={titleId}
        onBackdrop={close}
        panelStyle={{ maxHeight: '80vh', overflowY: 'auto', padding: 24 }}
      >
        <header style={{ display: 'flex', alignItems: 'flex-start', gap: 12 }}>
          <IconBadge size={40} radius={12} color="#dc2626" background="#fee2e2">
            <TriangleExclamationPoint size={22} />
          </IconBadge>
          <div style={{ flex: 1, minWidth: 0 }}>
            <h2 id={titleId} style={{ fontSize: 17, fontWeight: 700, color: '#0f172a' }}>
              自动备份失败
            </h2>
            <p style={{ marginTop: 4, fontSize: 13, color: '#64748b' }}>{localTimeText(lastFailure.timestamp)}</p>
          </div>
          <DialogCloseButton onClick={close} />
        </header>

        {lastFailure.taskId !== '' && (
          <section style={{ marginTop: 16, padding: '10px 12px', borderRadius: 10, background: '#f8fafc', border: '1px solid #e2e8f0' }}>
            <h3 style={{ fontSize: 12, fontWeight: 600, color: '#64748b' }}>任务 ID</h3>
            <p style={{ marginTop: 4, fontFamily: MONO, fontSize: 13, color: '#0f172a' }}>{lastFailure.taskId.slice(0, 8)}</p>
          </section>
        )}

        <section style={{ marginTop: 12, padding: '10px 12px', borderRadius: 10, background: '#fef2f2', border: '1px solid #fecaca' }}>
          <h3 style={{ fontSize: 12, fontWeight: 600, color: '#b91c1c' }}>错误详情</h3>
          <pre
            style={{
              marginTop: 6,
              maxHeight: 200,
              overflowY: 'auto',
              fontFamily: MONO,
              fontSize: 12,
              lineHeight: 1.5,
              color: '#7f1d1d',
              whiteSpace: 'pre-wrap',
              wordBreak: 'break-word',
            }}
          >
            {lastFailure.error}
          </pre>
        </section>

        <p
          style={{
            marginTop: 12,
            padding: '10px 12px',
            borderRadius: 10,
            background: '#fffbeb',
            border: '1px solid #fde68a',
            color: '#92400e',
            fontSize: 13,
            lineHeight: 1.6,
          }}
        >
          {HINT}
        </p>

        <button
          type="button"
          onClick={close}
          style={{
            marginTop: 18,
            width: '100%',
            height: 42,
            borderRadius: 10,
            background: '#dc2626',
            color: '#ffffff',
            fontSize: 15,
            fontWeight: 600,
            cursor: 'pointer',
          }}
        >
          我知道了
        </button>
      </ModalFrame>
    </div>
  );
}
