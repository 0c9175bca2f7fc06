import { useEffect, useState } from 'react';
import { BACKUP_POLICY_SYNC } from '../../../lib/windowEvents';
import { RETENTION_POLICY_TEXT, getRetentionStatusLine, retentionSummaryView } from '../retentionStatus';

function useRetentionStatusLine(): string {
  const [line, setLine] = useState(getRetentionStatusLine);
  useEffect(() => {
    const update = () => setLine(getRetentionStatusLine());
    window.addEventListener(BACKUP_POLICY_SYNC, update);
    // A change between the first render and this listener is not lost.
    update();
    return () => window.removeEventListener(BACKUP_POLICY_SYNC, update);
  }, []);
  return line;
}

// The heartbeat's last word on the retention policy and the service's summary of what it keeps.
export function RetentionStatusPanel({ retention }: { retention?: unknown }) {
  const line = useRetentionStatusLine();
  const view = retentionSummaryView(retention);
  return (
    <div style={{ display: 'flex', flexDirection: 'column', gap: 8 }}>
      <p style={{ fontSize: 12, fontWeight: 600, color: '#334155' }}>{line}</p>
      {view && (
        <div
          style={{
            padding: '8px 10px',
            borderRadius: 8,
            fontSize: 12,
            lineHeight: 1.6,
            wordBreak: 'break-word',
            border: `1px solid ${view.warning ? '#fde68a' : '#bbf7d0'}`,
            background: view.warning ? '#fffbeb' : '#f0fdf4',
            color: view.warning ? '#b45309' : '#15803d',
          }}
        >
          {view.clientLines.map((client) => (
            <p key={client.key}>{client.text}</p>
          ))}
          {view.text && <p>{view.text}</p>}
        </div>
      )}
      <p style={{ fontSize: 11.5, lineHeight: 1.6, color: '#64748b' }}>{RETENTION_POLICY_TEXT}</p>
    </div>
  );
}
