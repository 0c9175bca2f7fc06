import { BackupProgressToast } from './BackupProgressToast';
import type { PageId } from './navigation';

export interface MainOverlaysProps {
  activePage: PageId;
  backupProgress: number | null;
}

// What the main screen shows above every page. The update banner and the scheduled-failure
// modal belong here too, after the toast, once they exist.
export function MainOverlays({ activePage, backupProgress }: MainOverlaysProps) {
  return <BackupProgressToast progress={backupProgress} visible={activePage !== 'backup'} />;
}
