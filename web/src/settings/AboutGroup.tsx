import { CircleCheck, Download, Info, RefreshCw, ShieldCheck, TriangleAlert } from 'lucide-react';
import { useState } from 'react';
import { openExternalLink } from '../update/externalLink';
import { useUpdateCheck } from '../update/useUpdateCheck';
import { PrimaryButton, SecondaryButton } from '../ui/Button';
import { IconBadge } from '../ui/IconBadge';
import { CARD_STYLE } from '../backup/file/ui/FileBackupCards';
import { SettingsGroup, SettingsRow } from './SettingsControls';
import { updateRowView, type UpdateRowIcon } from './updateRow';

// The window runs on Qt 6 WebEngine.
const FRAMEWORK = 'Qt 6';

const ROW_ICONS: Record<UpdateRowIcon, typeof RefreshCw> = { check: CircleCheck, warning: TriangleAlert, refresh: RefreshCw };

const FACTS: [string, string][] = [
  ['加密算法', 'AES-256-GCM'],
  ['登录方式', '手机验证码'],
  ['密钥同步', '后台托管'],
  ['运行框架', FRAMEWORK],
];

function AboutPanel({ version }: { version: string }) {
  return (
    <section aria-label="关于Veltrin" style={{ ...CARD_STYLE, padding: 20, display: 'flex', flexDirection: 'column', gap: 14 }}>
      <header style={{ display: 'flex', alignItems: 'center', gap: 12 }}>
        <IconBadge size={44} radius={12} color="#ffffff" background="linear-gradient(135deg, #2563eb, #4f46e5)">
          <ShieldCheck size={22} />
        </IconBadge>
        <div>
          <h3 style={{ fontSize: 17, fontWeight: 700, color: '#0f172a' }}>Veltrin</h3>
          <p style={{ marginTop: 2, fontSize: 12, color: '#64748b' }}>Veltrin · v{version}</p>
        </div>
      </header>
      <dl style={{ display: 'grid', gridTemplateColumns: 'repeat(2, minmax(0, 1fr))', gap: 10 }}>
        {FACTS.map(([label, value]) => (
          <div key={label} style={{ padding: '10px 12px', borderRadius: 10, background: '#f8fafc', minWidth: 0 }}>
            <dt style={{ fontSize: 12, color: '#64748b' }}>{label}</dt>
            <dd style={{ marginTop: 2, fontSize: 13, fontWeight: 600, color: '#0f172a' }}>{value}</dd>
          </div>
        ))}
      </dl>
      <p style={{ fontSize: 12, lineHeight: 1.6, color: '#64748b' }}>
        文件在本地加密后上传，登录后会通过后台托管密钥自动同步到当前电脑。
      </p>
    </section>
  );
}

// The group "关于": the about panel and this page's own update check.
export function AboutGroup() {
  const update = useUpdateCheck();
  const [aboutOpen, setAboutOpen] = useState(false);
  const view = updateRowView(update);
  const offer = update.updateAvailable;
  return (
    <>
      <SettingsGroup title="关于">
        <SettingsRow
          icon={Info}
          color="#6366f1"
          title="关于Veltrin"
          description="版本与技术信息"
          open={aboutOpen}
          onClick={() => setAboutOpen((open) => !open)}
        />
        <SettingsRow
          icon={ROW_ICONS[view.icon]}
          color={view.color}
          title={view.title}
          description={view.description}
          badge={view.badge}
          disabled={update.checking}
          spinning={update.checking}
          onClick={() => void update.checkNow()}
        />
      </SettingsGroup>
      {offer && (
        <section
          aria-label="新版本"
          style={{ ...CARD_STYLE, padding: 18, border: '1px solid #bbf7d0', background: '#f0fdf4', display: 'flex', flexDirection: 'column', gap: 10 }}
        >
          <h3 style={{ fontSize: 15, fontWeight: 700, color: '#14532d' }}>v{offer.version} 可用</h3>
          {offer.notes && <p style={{ fontSize: 13, lineHeight: 1.6, color: '#166534', whiteSpace: 'pre-wrap', wordBreak: 'break-word' }}>{offer.notes}</p>}
          <div style={{ display: 'flex', gap: 10, flexWrap: 'wrap' }}>
            <PrimaryButton onClick={() => openExternalLink(offer.downloadUrl)} style={{ width: 'auto', height: 36, padding: '0 16px', fontSize: 13 }}>
              <Download size={15} /> 下载更新
            </PrimaryButton>
            {!offer.mandatory && <SecondaryButton onClick={update.dismiss}>稍后提醒</SecondaryButton>}
          </div>
        </section>
      )}
      {aboutOpen && <AboutPanel version={update.currentVersion} />}
    </>
  );
}
