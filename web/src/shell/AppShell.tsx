import type { ReactNode } from 'react';
import { Sidebar } from './Sidebar';
import type { PageId } from './navigation';

export interface AppShellProps {
  activePage: PageId;
  onNavigate: (page: PageId) => void;
  onLogout: () => void;
  // The pages, in the page area that scrolls on its own.
  children: ReactNode;
  // Cards and dialogs above every page (fixed position, outside the scrolling area).
  overlays?: ReactNode;
  backupAlert?: string | null;
  backupRunning?: boolean;
}

// The main screen: the navigation column and the active page; the window itself never scrolls.
export function AppShell(props: AppShellProps) {
  const { activePage, onNavigate, onLogout, children, overlays, backupAlert, backupRunning } = props;
  return (
    <div style={{ height: '100vh', display: 'flex', overflow: 'hidden', background: '#f1f5f9' }}>
      <Sidebar
        activePage={activePage}
        onNavigate={onNavigate}
        onLogout={onLogout}
        backupAlert={backupAlert}
        backupRunning={backupRunning}
      />
      <div style={{ flex: 1, minWidth: 0, height: '100%', overflowY: 'auto', overflowX: 'hidden' }}>{children}</div>
      {overlays}
    </div>
  );
}

// A page that must keep its state while another is shown: mounted always, shown when active.
export function KeptPage({ active, children }: { active: boolean; children: ReactNode }) {
  return (
    <div hidden={!active} style={{ display: active ? 'block' : 'none' }}>
      {children}
    </div>
  );
}
