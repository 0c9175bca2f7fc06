import { ArrowUp, X } from 'lucide-react';
import { useEffect, useState } from 'react';
import { DIALOG_LAYER } from '../ui/ModalFrame';
import { openExternalLink } from './externalLink';
import type { UpdateOffer } from './updateCheck';
import { useUpdateCheck } from './useUpdateCheck';

export const BANNER_EDGE_PX = 24;
const FADE_IN_DELAY_MS = 300;

export interface UpdateBannerProps {
  // Distance from the window's bottom edge; the main screen lifts the card above its other cards.
  bottom?: number;
}

// Placed invisible first, so the card fades in and slides up instead of jumping in.
function useFadeIn(offer: UpdateOffer | null): boolean {
  const [shown, setShown] = useState(false);
  useEffect(() => {
    setShown(false);
    if (!offer) return;
    const timer = window.setTimeout(() => setShown(true), FADE_IN_DELAY_MS);
    return () => window.clearTimeout(timer);
  }, [offer]);
  return shown;
}

const secondaryButton = {
  height: 32,
  padding: '0 14px',
  borderRadius: 8,
  border: '1px solid rgba(148, 163, 184, 0.35)',
  background: 'transparent',
  color: '#cbd5e1',
  fontSize: 13,
  cursor: 'pointer',
} as const;

export function UpdateBanner({ bottom = BANNER_EDGE_PX }: UpdateBannerProps) {
  const { updateAvailable: offer, dismiss } = useUpdateCheck();
  const shown = useFadeIn(offer);
  if (!offer) return null;
  return (
    <div
      role="dialog"
      aria-label="客户端更新"
      style={{
        position: 'fixed',
        right: BANNER_EDGE_PX,
        bottom,
        // Above the pages and the upload toast; an open dialog's backdrop covers it like the rest.
        zIndex: DIALOG_LAYER - 1,
        width: 320,
        padding: 16,
        borderRadius: 14,
        background: '#0f172a',
        color: '#f8fafc',
        boxShadow: '0 18px 44px rgba(15, 23, 42, 0.35)',
        opacity: shown ? 1 : 0,
        transform: shown ? 'translateY(0)' : 'translateY(12px)',
        pointerEvents: shown ? 'auto' : 'none',
        transition: 'opacity 0.3s ease, transform 0.3s ease, bottom 0.2s ease',
      }}
    >
      <div style={{ display: 'flex', alignItems: 'flex-start', gap: 12 }}>
        <span
          style={{
            width: 32,
            height: 32,
            flexShrink: 0,
            borderRadius: '50%',
            display: 'flex',
            alignItems: 'center',
            justifyContent: 'center',
            background: 'rgba(34, 197, 94, 0.18)',
            color: '#4ade80',
          }}
        >
          <ArrowUp size={17} />
        </span>
        <div style={{ flex: 1, minWidth: 0 }}>
          <div style={{ fontSize: 14, fontWeight: 600 }}>{`v${offer.version} 可用`}</div>
          <div
            style={{
              marginTop: 3,
              fontSize: 12,
              color: '#94a3b8',
              whiteSpace: 'nowrap',
              overflow: 'hidden',
              textOverflow: 'ellipsis',
            }}
          >
            {offer.notes || '有新版本可供更新'}
          </div>
        </div>
        {!offer.mandatory && (
          <button
            type="button"
            aria-label="关闭"
            onClick={dismiss}
            style={{ padding: 2, border: 'none', background: 'transparent', color: '#64748b', cursor: 'pointer' }}
          >
            <X size={15} />
          </button>
        )}
      </div>
      <div style={{ display: 'flex', gap: 8, marginTop: 14 }}>
        <button
          type="button"
          onClick={() => openExternalLink(offer.downloadUrl)}
          style={{
            ...secondaryButton,
            flex: 1,
            border: 'none',
            background: '#16a34a',
            color: '#ffffff',
            fontWeight: 600,
          }}
        >
          立即更新
        </button>
        {!offer.mandatory && (
          <button type="button" onClick={dismiss} style={secondaryButton}>
            忽略
          </button>
        )}
      </div>
    </div>
  );
}
