import { Building2, Check } from 'lucide-react';
import { useEffect, useId, useRef, useState } from 'react';
import { errorText } from '../api/client';
import { user } from '../api/operations';
import { DialogCloseButton, PrimaryButton } from '../ui/Button';
import { ErrorLine } from '../ui/Messages';
import { ModalFrame } from '../ui/ModalFrame';
import { IconBadge } from '../ui/IconBadge';
import { Spinner } from '../ui/Spinner';
import { useAliveRef } from '../ui/hooks';
import { companyComplete, readCompany, type CompanyInfo } from './accountRecords';
import { SettingInput } from './SettingsControls';

const SAVED_MARK_MS = 1800;


const FIELDS: { key: keyof CompanyInfo; label: string; placeholder: string; wide?: boolean }[] = [
  { key: 'companyName', label: '公司名称', placeholder: '请输入公司全称' },
  { key: 'unifiedSocialCreditCode', label: '统一社会信用代码', placeholder: '可选' },
  { key: 'contactName', label: '联系人', placeholder: '负责人或联系人' },
  { key: 'contactPhone', label: '联系电话', placeholder: '手机号或座机' },
  { key: 'email', label: '邮箱', placeholder: '可选' },
  { key: 'industry', label: '所属行业', placeholder: '可选' },
  { key: 'address', label: '公司地址', placeholder: '省市区及详细地址', wide: true },
];

export function CompanyDialog({
  initial,
  onSaved,
  onClose,
}: {
  initial: CompanyInfo;
  onSaved: (company: CompanyInfo) => void;
  onClose: () => void;
}) {
  const alive = useAliveRef();
  const titleId = useId();
  const [form, setForm] = useState<CompanyInfo>(initial);
  const [saving, setSaving] = useState(false);
  const [saved, setSaved] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const savedTimer = useRef<number | undefined>(undefined);
  useEffect(() => () => window.clearTimeout(savedTimer.current), []);

  const save = async () => {
    setError(null);
    setSaved(false);
    setSaving(true);
    try {
      const reply = await user.updateCompany(form);
      const kept = readCompany(reply?.company ?? form);
      if (!alive.current) return;
      setForm(kept);
      onSaved(kept);
      setSaved(true);
      window.clearTimeout(savedTimer.current);
      savedTimer.current = window.setTimeout(() => setSaved(false), SAVED_MARK_MS);
    } catch (failure) {
      if (alive.current) setError(errorText(failure));
    } finally {
      if (alive.current) setSaving(false);
    }
  };

  const close = () => {
    setError(null);
    onClose();
  };

  return (
    <ModalFrame width={560} labelledBy={titleId} panelStyle={{ maxHeight: '86vh', overflowY: 'auto' }}>
      <header style={{ display: 'flex', alignItems: 'center', gap: 12, padding: '20px 22px 14px' }}>
        <IconBadge size={40} radius={12} color="#0891b2" background="#cffafe">
          <Building2 size={20} />
        </IconBadge>
        <div style={{ flex: 1, minWidth: 0 }}>
          <h2 id={titleId} style={{ fontSize: 17, fontWeight: 700, color: '#0f172a' }}>
            公司信息
          </h2>
          <p style={{ marginTop: 2, fontSize: 13, color: '#64748b' }}>绑定当前账户所属公司</p>
        </div>
        <DialogCloseButton onClick={close} />
      </header>
      <div style={{ display: 'flex', flexDirection: 'column', gap: 16, padding: '0 22px 22px' }}>
        <ErrorLine message={error} />
        <div style={{ display: 'grid', gridTemplateColumns: 'repeat(2, minmax(0, 1fr))', gap: 14 }}>
          {FIELDS.map(({ key, label, placeholder, wide }) => (
            <div key={key} style={wide ? { gridColumn: '1 / -1' } : undefined}>
              <SettingInput
                label={label}
                value={form[key]}
                placeholder={placeholder}
                onChange={(text) => setForm((current) => ({ ...current, [key]: text }))}
              />
            </div>
          ))}
        </div>
        <PrimaryButton onClick={() => void save()} disabled={saving || !companyComplete(form)}>
          {saving ? (
            <>
              <Spinner size={16} />
              保存中...
            </>
          ) : saved ? (
            <>
              <Check size={16} /> 已保存
            </>
          ) : (
            '保存公司信息'
          )}
        </PrimaryButton>
      </div>
    </ModalFrame>
  );
}
