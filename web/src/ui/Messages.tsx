import { CircleExclamationPoint, Info } from 'lucide-react';
import type { ReactNode } from 'react';
import { ClampedText } from './ClampedText';

// The red error line of a form; nothing when there is no message. A long one shows three lines.
export function ErrorLine({ message, action }: { message: string | null | undefined; action?: ReactNode }) {
  if (!message) return null;
  return (
    <div
      role="alert"
      style={{
        display: 'flex',
        alignItems: 'flex-start',
        gap: 8,
        padding: '10px 12px',
        borderRadius: 10,
        border: '1px solid #fecaca',
        background: '#fef2f2',
        color: '#b91c1c',
        fontSize: 13,
        lineHeight: 1.5,
      }}
    >
      <CircleExclamationPoint size={16} style={{ flexShrink: 0, marginTop: 2 }} />
      <ClampedText text={message} />
      {action}
    </div>
  );
}

// The amber line for something the user should know that is not a failure.
export function NoticeLine({ message }: { message: string | null | undefined }) {
  if (!message) return null;
  return (
    <div
      role="status"
      style={{
        display: 'flex',
        alignItems: 'flex-start',
        gap: 8,
        padding: '10px 12px',
        borderRadius: 10,
        border: '1px solid #fde68a',
        background: '#fffbeb',
        color: '#b45309',
        fontSize: 13,
        lineHeight: 1.5,
      }}
    >
      <Info size={16} style={{ flexShrink: 0, marginTop: 2 }} />
      <ClampedText text={message} />
    </div>
  );
}
