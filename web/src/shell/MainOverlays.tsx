import { useLayoutEffect, useRef, useState } from 'react';
import { ScheduledFailureModal } from '../alerts/ScheduledFailureModal';
import { BANNER_EDGE_PX, UpdateBanner } from '../update/UpdateBanner';
import { BackupProgressToast } from './BackupProgressToast';
import type { PageId } from './navigation';

export interface MainOverlaysProps {
  activePage: PageId;
  backupProgress: number | null;
  // Why uploads of the running backup fail, while they do.
  backupTrouble?: string | null;
}

const TOAST_EDGE_PX = 22;
const STACK_GAP_PX = 12;

// Both cards sit in the bottom right corner: while the toast shows, the banner stands above it.
function useBannerBottom(toastShown: boolean, toastText: string | null) {
  const toastBox = useRef<HTMLDivElement>(null);
  const [bottom, setBottom] = useState(BANNER_EDGE_PX);
  useLayoutEffect(() => {
    const card = toastBox.current?.firstElementChild;
    const height = toastShown && card instanceof HTMLElement ? card.offsetHeight : 0;
    setBottom(height > 0 ? TOAST_EDGE_PX + height + STACK_GAP_PX : BANNER_EDGE_PX);
  }, [toastShown, toastText]);
  return [toastBox, bottom] as const;
}

// What the main screen shows above every page; the failure alerts are heard only while it shows.
export function MainOverlays({ activePage, backupProgress, backupTrouble = null }: MainOverlaysProps) {
  const toastVisible = activePage !== 'backup';
  const [toastBox, bannerBottom] = useBannerBottom(toastVisible && backupProgress !== null, backupTrouble);
  return (
    <>
      <div ref={toastBox} style={{ display: 'contents' }}>
        <BackupProgressToast progress={backupProgress} visible={toastVisible} trouble={backupTrouble} />
      </div>
      <UpdateBanner bottom={bannerBottom} />
      <ScheduledFailureModal />
    </>
  );
}
