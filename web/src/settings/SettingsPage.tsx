import { Bell, Building2, FolderOpen, FolderX } from 'lucide-react';
import { useCallback, useEffect, useState } from 'react';
import { user } from '../api/operations';
import { loadFailureText } from '../lib/listState';
import { useAliveRef } from '../ui/hooks';
import { RetryButton } from '../ui/LoadFailure';
import { ErrorLine } from '../ui/Messages';
import { AboutGroup } from './AboutGroup';
import { emptyCompany, readCompany, type CompanyInfo } from './accountRecords';
import { CompanyDialog } from './CompanyDialog';
import { chooseDefaultStoragePath, getDefaultStoragePath, setDefaultStoragePath } from './defaultStoragePath';
import { DevicesSection } from './DevicesSection';
import { NotificationSettingsPanel } from './NotificationSettingsPanel';
import { PhoneBindingSection } from './PhoneBindingSection';
import { SettingsGroup, SettingsRow } from './SettingsControls';

const COMPANY_FAILED = '公司信息加载失败';

// The company record as the service keeps it. Until it has been read the dialog stays shut: a
// form opened empty would save blanks over the record.
function useCompany() {
  const alive = useAliveRef();
  const [company, setCompany] = useState<CompanyInfo>(emptyCompany);
  const [read, setRead] = useState(false);
  const [loading, setLoading] = useState(true);
  const [failure, setFailure] = useState<string | null>(null);
  const load = useCallback(() => {
    setLoading(true);
    user
      .getProfile()
      .then(
        (profile) => {
          if (!alive.current) return;
          setCompany(readCompany(profile?.company));
          setRead(true);
          setFailure(null);
        },
        (error: unknown) => alive.current && setFailure(loadFailureText(COMPANY_FAILED, error)),
      )
      .finally(() => alive.current && setLoading(false));
  }, [alive]);
  useEffect(load, [load]);
  return { company, setCompany, read, loading, failure, load };
}

function AccountGroup() {
  const { company, setCompany, read, loading, failure, load } = useCompany();
  const [open, setOpen] = useState(false);
  return (
    <>
      <SettingsGroup title="账户">
        <SettingsRow
          icon={Building2}
          color="#0891b2"
          title="公司信息"
          description={read ? company.companyName || '绑定公司名称、联系人和地址' : failure ? '未能读取公司信息' : '加载中...'}
          badge={company.companyName ? '已绑定' : undefined}
          onClick={() => setOpen(true)}
          disabled={!read}
        />
        {!read && failure && (
          <div style={{ padding: '0 18px 14px' }}>
            <ErrorLine message={failure} action={<RetryButton onClick={load} busy={loading} />} />
          </div>
        )}
      </SettingsGroup>
      {open && <CompanyDialog initial={company} onSaved={setCompany} onClose={() => setOpen(false)} />}
    </>
  );
}

function GeneralGroup() {
  const [notificationsOpen, setNotificationsOpen] = useState(false);
  const [folder, setFolder] = useState(getDefaultStoragePath);

  const chooseFolder = async () => {
    let chosen: string | null;
    try {
      chosen = await chooseDefaultStoragePath(folder);
    } catch (failure) {
      console.error('folder dialog failed', failure);
      return;
    }
    if (chosen === null || chosen === undefined) return;
    setDefaultStoragePath(chosen);
    setFolder(getDefaultStoragePath());
  };

  const clearFolder = () => {
    setDefaultStoragePath('');
    setFolder(getDefaultStoragePath());
  };

  return (
    <>
      <SettingsGroup title="通用">
        <SettingsRow
          icon={Bell}
          color="#ea580c"
          title="通知设置"
          description="配置备份失败时的通知方式"
          open={notificationsOpen}
          onClick={() => setNotificationsOpen((open) => !open)}
        />
        <SettingsRow
          icon={FolderOpen}
          color="#16a34a"
          title="默认存储路径"
          description={folder || '下载和恢复文件默认保存位置'}
          badge={folder ? '已设置' : undefined}
          onClick={() => void chooseFolder()}
        />
        {folder && (
          <SettingsRow icon={FolderX} color="#64748b" title="清除默认路径" description="恢复为每次下载时手动选择" onClick={clearFolder} />
        )}
      </SettingsGroup>
      {notificationsOpen && (
        <section aria-label="备份失败通知" style={{ borderRadius: 16, border: '1px solid #e2e8f0', overflow: 'hidden' }}>
          <NotificationSettingsPanel />
        </section>
      )}
    </>
  );
}

export function SettingsPage() {
  return (
    <div style={{ maxWidth: 960, margin: '0 auto', padding: '24px 24px 32px', display: 'flex', flexDirection: 'column', gap: 16 }}>
      <header>
        <h1 style={{ fontSize: 22, fontWeight: 700, color: '#0f172a' }}>设置</h1>
        <p style={{ marginTop: 4, fontSize: 13, color: '#64748b' }}>应用配置和安全管理</p>
      </header>
      <PhoneBindingSection />
      <DevicesSection />
      <AccountGroup />
      <GeneralGroup />
      <AboutGroup />
    </div>
  );
}
