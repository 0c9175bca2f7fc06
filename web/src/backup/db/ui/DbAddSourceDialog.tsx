import { Database, ShieldCheck } from 'lucide-react';
import { useEffect, useId, useState } from 'react';
import { createPortal } from 'react-dom';
import { DialogCloseButton, PrimaryButton, SecondaryButton } from '../../../ui/Button';
import { ErrorLine } from '../../../ui/Messages';
import { ModalFrame } from '../../../ui/ModalFrame';
import { TextField } from '../../../ui/TextField';
import { runsOnLinux } from '../../../desktop/platform';
import { canSaveDbSourceForm, passwordProtectionNote, type DbAuthType, type DbSourceForm } from '../dbSources';
import { DB_LABEL_STYLE } from './DbStyles';
import { IconBadge } from '../../../ui/IconBadge';

export interface DbAddSourceDialogProps {
  form: DbSourceForm;
  saving: boolean;
  error: string | null;
  onEdit: (patch: Partial<DbSourceForm>) => void;
  onSave: () => void;
  onClose: () => void;
}

const AUTH_OPTIONS: readonly { value: DbAuthType; label: string }[] = [
  { value: 'sql', label: 'SQL 账号' },
  { value: 'windows', label: 'Windows 认证' },
];

// Outside the page's scrolling area, so the backdrop covers the whole window.
export function DbAddSourceDialog({ form, saving, error, onEdit, onSave, onClose }: DbAddSourceDialogProps) {
  const titleId = useId();
  const fieldId = useId();
  const canSave = canSaveDbSourceForm(form) && !saving;
  const save = () => {
    if (canSave) onSave();
  };

  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.key === 'Escape') onClose();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [onClose]);

  return createPortal(
    <ModalFrame width={520} labelledBy={titleId} panelStyle={{ display: 'flex', flexDirection: 'column' }}>
      <header style={{ display: 'flex', alignItems: 'center', gap: 12, padding: '18px 20px 14px', borderBottom: '1px solid #f1f5f9' }}>
        <IconBadge size={36} radius={10} color="#7c3aed" background="#f5f3ff">
          <Database size={18} />
        </IconBadge>
        <h2 id={titleId} style={{ flex: 1, minWidth: 0, fontSize: 16, fontWeight: 700, color: '#0f172a' }}>
          添加 SQL Server 数据源
        </h2>
        <DialogCloseButton onClick={onClose} />
      </header>

      <div style={{ flex: 1, minHeight: 0, overflowY: 'auto', padding: '16px 20px', display: 'flex', flexDirection: 'column', gap: 14 }}>
        <TextField
          id={`${fieldId}-name`}
          label="显示名称"
          value={form.name}
          onChange={(name) => onEdit({ name })}
          placeholder="如：生产订单库"
          autoFocus
          required
          onEnter={save}
        />
        <div style={{ display: 'grid', gridTemplateColumns: 'minmax(0, 1fr) 120px', gap: 12 }}>
          <TextField
            id={`${fieldId}-host`}
            label="主机 / 实例"
            value={form.host}
            onChange={(host) => onEdit({ host })}
            required
            onEnter={save}
          />
          <TextField
            id={`${fieldId}-port`}
            label="端口"
            value={form.port}
            onChange={(port) => onEdit({ port })}
            inputMode="numeric"
            onEnter={save}
          />
        </div>
        <TextField
          id={`${fieldId}-database`}
          label="数据库名"
          value={form.database}
          onChange={(database) => onEdit({ database })}
          placeholder="目标数据库名称"
          required
          onEnter={save}
        />
        <div style={{ display: 'flex', flexDirection: 'column', gap: 6 }}>
          <span id={`${fieldId}-auth`} style={DB_LABEL_STYLE}>
            认证方式
          </span>
          <div role="radiogroup" aria-labelledby={`${fieldId}-auth`} style={{ display: 'flex', gap: 8 }}>
            {AUTH_OPTIONS.map((option) => (
              <ChoiceButton
                key={option.value}
                label={option.label}
                checked={form.authType === option.value}
                onSelect={() => onEdit({ authType: option.value })}
              />
            ))}
          </div>
        </div>
        {form.authType === 'sql' && (
          <div style={{ display: 'grid', gridTemplateColumns: 'repeat(2, minmax(0, 1fr))', gap: 12 }}>
            <TextField
              id={`${fieldId}-user`}
              label="用户名"
              value={form.username}
              onChange={(username) => onEdit({ username })}
              required
              onEnter={save}
            />
            <DbPasswordField id={`${fieldId}-password`} value={form.password} onChange={(password) => onEdit({ password })} onEnter={save} />
          </div>
        )}
        <p style={{ display: 'flex', alignItems: 'flex-start', gap: 6, fontSize: 12, lineHeight: 1.6, color: '#64748b' }}>
          <ShieldCheck size={14} color="#16a34a" style={{ flexShrink: 0, marginTop: 3 }} />
          <span>{passwordProtectionNote(runsOnLinux())}</span>
        </p>
        <ErrorLine message={error} />
      </div>

      <footer style={{ display: 'flex', justifyContent: 'flex-end', gap: 10, padding: '14px 20px 18px', borderTop: '1px solid #f1f5f9' }}>
        <SecondaryButton onClick={onClose} style={{ height: 40, minWidth: 88 }}>
          取消
        </SecondaryButton>
        <PrimaryButton busy={saving} disabled={!canSaveDbSourceForm(form)} onClick={save} style={{ width: 'auto', height: 40, padding: '0 20px', fontSize: 14 }}>
          {saving ? ' 保存中...' : '保存数据源'}
        </PrimaryButton>
      </footer>
    </ModalFrame>,
    document.body,
  );
}

function ChoiceButton({ label, checked, onSelect }: { label: string; checked: boolean; onSelect: () => void }) {
  return (
    <button
      type="button"
      role="radio"
      aria-checked={checked}
      onClick={onSelect}
      style={{
        flex: 1,
        height: 40,
        borderRadius: 10,
        fontSize: 14,
        fontWeight: checked ? 600 : 500,
        border: `1px solid ${checked ? '#3b82f6' : '#e2e8f0'}`,
        background: checked ? '#eff6ff' : '#f8fafc',
        color: checked ? '#1d4ed8' : '#475569',
        cursor: 'pointer',
        transition: 'background 0.15s, border-color 0.15s',
      }}
    >
      {label}
    </button>
  );
}

// The shared text field has no masked form; this one looks the same.
function DbPasswordField({ id, value, onChange, onEnter }: { id: string; value: string; onChange: (value: string) => void; onEnter: () => void }) {
  const [focused, setFocused] = useState(false);
  return (
    <div style={{ display: 'flex', flexDirection: 'column', gap: 6 }}>
      <label htmlFor={id} style={DB_LABEL_STYLE}>
        密码
      </label>
      <input
        id={id}
        type="password"
        value={value}
        onChange={(event) => onChange(event.target.value)}
        onKeyDown={(event) => {
          if (event.key === 'Enter' && !event.nativeEvent.isComposing) {
            event.preventDefault();
            onEnter();
          }
        }}
        onFocus={() => setFocused(true)}
        onBlur={() => setFocused(false)}
        autoComplete="new-password"
        spellCheck={false}
        style={{
          height: 44,
          padding: '0 12px',
          borderRadius: 10,
          border: `1px solid ${focused ? '#3b82f6' : '#e2e8f0'}`,
          background: focused ? '#ffffff' : '#f8fafc',
          boxShadow: focused ? '0 0 0 3px rgba(59, 130, 246, 0.15)' : 'none',
          fontSize: 15,
          color: '#0f172a',
          outline: 'none',
          minWidth: 0,
          transition: 'border-color 0.15s, box-shadow 0.15s, background 0.15s',
        }}
      />
    </div>
  );
}
