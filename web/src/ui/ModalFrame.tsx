import type { CSSProperties, ReactNode } from 'react';

// Stacking order of the dialogs' backdrop; the cards of the main screen stay below it.
export const DIALOG_LAYER = 1000;

// The dimmed backdrop and the white panel every dialog of the page sits in. A press on the
// backdrop itself (not on the panel) calls `onBackdrop`, when given.
export function ModalFrame({
  width,
  labelledBy,
  describedBy,
  onBackdrop,
  panelStyle,
  children,
}: {
  width: number;
  labelledBy: string;
  describedBy?: string;
  onBackdrop?: () => void;
  panelStyle?: CSSProperties;
  children: ReactNode;
}) {
  return (
    <div
      role="presentation"
      onMouseDown={(event) => {
        if (onBackdrop && event.target === event.currentTarget) onBackdrop();
      }}
      style={{
        position: 'fixed',
        inset: 0,
        zIndex: DIALOG_LAYER,
        display: 'flex',
        alignItems: 'center',
        justifyContent: 'center',
        padding: 16,
        background: 'rgba(15, 23, 42, 0.55)',
        backdropFilter: 'blur(2px)',
      }}
    >
      <div
        role="dialog"
        aria-modal="true"
        aria-labelledby={labelledBy}
        aria-describedby={describedBy}
        style={{
          width,
          maxWidth: 'calc(100vw - 32px)',
          maxHeight: 'calc(100vh - 32px)',
          borderRadius: 16,
          background: '#ffffff',
          boxShadow: '0 24px 60px rgba(15, 23, 42, 0.3)',
          ...panelStyle,
        }}
      >
        {children}
      </div>
    </div>
  );
}
