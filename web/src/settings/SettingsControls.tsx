import { ChevronRight } from 'lucide-react';
import type { LucideIcon } from 'lucide-react';
import type { CSSProperties, ReactNode } from 'react';
import { useId } from 'react';
import { CARD_STYLE } from '../backup/file/ui/FileBackupCards';
import { IconBadge } from '../ui/IconBadge';
import { useHover } from '../ui/hooks';

export const MONO_FONT = 'ui-monospace, SFMono-Regular, Menlo, Consolas, monospace';

// A card with an icon heading, for the account sections above the groups.
export function SettingsCard({
  icon: Icon,
  color,
  title,
  action,
  children,
}: {
  icon: LucideIcon;
  color: string;
  title: string;
  action?: ReactNode;
  children: ReactNode;
}) {
  return (
    <section aria-label={title} style={{ ...CARD_STYLE, padding: 18, display: 'flex', flexDirection: 'column', gap: 12 }}>
      <header style={{ display: 'flex', alignItems: 'center', gap: 10 }}>
        <IconBadge size={32} radius={9} color={color} background={`${color}1a`}>
          <Icon size={17} />
        </IconBadge>
        <h2 style={{ flex: 1, minWidth: 0, fontSize: 15, fontWeight: 700, color: '#0f172a' }}>{title}</h2>
        {action}
      </header>
      {children}
    </section>
  );
}

// A titled card of rows.
export function SettingsGroup({ title, children }: { title: string; children: ReactNode }) {
  return (
    <section aria-label={title} style={{ ...CARD_STYLE, overflow: 'hidden' }}>
      <h2 style={{ padding: '14px 18px 6px', fontSize: 12, fontWeight: 700, color: '#64748b', letterSpacing: 0.5 }}>
        {title}
      </h2>
      <div style={{ display: 'flex', flexDirection: 'column' }}>{children}</div>
    </section>
  );
}

export interface SettingsRowProps {
  icon: LucideIcon;
  color: string;
  title: string;
  description: string;
  badge?: string;
  onClick: () => void;
  disabled?: boolean;
  // The arrow turns by 90° while what the row opens is shown.
  open?: boolean;
  spinning?: boolean;
}

export function SettingsRow({ icon: Icon, color, title, description, badge, onClick, disabled, open, spinning }: SettingsRowProps) {
  const [hovered, hover] = useHover();
  return (
    <button
      type="button"
      onClick={onClick}
      disabled={disabled}
      aria-expanded={open}
      {...hover}
      style={{
        width: '100%',
        display: 'flex',
        alignItems: 'center',
        gap: 14,
        padding: '12px 18px',
        textAlign: 'left',
        background: hovered && !disabled ? '#f8fafc' : 'transparent',
        opacity: disabled ? 0.7 : 1,
        cursor: disabled ? 'not-allowed' : 'pointer',
        borderTop: '1px solid #f1f5f9',
      }}
    >
      <IconBadge size={40} radius={12} color={color} background={`${color}1a`}>
        <Icon size={19} style={spinning ? { animation: 'spin 1s linear infinite' } : undefined} />
      </IconBadge>
      <span style={{ flex: 1, minWidth: 0 }}>
        <span style={{ display: 'block', fontSize: 14, fontWeight: 700, color: '#0f172a' }}>{title}</span>
        <span
          style={{
            display: 'block',
            marginTop: 2,
            fontSize: 12,
            color: '#64748b',
            overflow: 'hidden',
            textOverflow: 'ellipsis',
            whiteSpace: 'nowrap',
          }}
          title={description}
        >
          {description}
        </span>
      </span>
      {badge && (
        <span
          style={{
            flexShrink: 0,
            padding: '2px 10px',
            borderRadius: 999,
            fontSize: 12,
            fontWeight: 600,
            color: '#15803d',
            background: '#dcfce7',
          }}
        >
          {badge}
        </span>
      )}
      <ChevronRight
        size={18}
        color="#94a3b8"
        style={{ flexShrink: 0, transform: open ? 'rotate(90deg)' : 'none', transition: 'transform 0.15s' }}
      />
    </button>
  );
}

export function SettingSwitch({
  label,
  description,
  checked,
  onChange,
}: {
  label: string;
  description?: string;
  checked: boolean;
  onChange: (value: boolean) => void;
}) {
  const id = useId();
  return (
    <div style={{ display: 'flex', alignItems: 'center', gap: 12 }}>
      <div style={{ flex: 1, minWidth: 0 }}>
        <label htmlFor={id} style={{ fontSize: 14, fontWeight: 600, color: '#0f172a' }}>
          {label}
        </label>
        {description && <p style={{ marginTop: 2, fontSize: 12, color: '#64748b' }}>{description}</p>}
      </div>
      <button
        id={id}
        type="button"
        role="switch"
        aria-checked={checked}
        onClick={() => onChange(!checked)}
        style={{
          position: 'relative',
          width: 44,
          height: 24,
          flexShrink: 0,
          borderRadius: 999,
          background: checked ? '#22c55e' : '#cbd5e1',
          cursor: 'pointer',
          transition: 'background 0.15s',
        }}
      >
        <span
          style={{
            position: 'absolute',
            top: 2,
            left: checked ? 22 : 2,
            width: 20,
            height: 20,
            borderRadius: '50%',
            background: '#ffffff',
            boxShadow: '0 1px 3px rgba(15, 23, 42, 0.25)',
            transition: 'left 0.15s',
          }}
        />
      </button>
    </div>
  );
}

const INPUT_STYLE: CSSProperties = {
  width: '100%',
  height: 38,
  padding: '0 12px',
  borderRadius: 8,
  border: '1px solid #e2e8f0',
  background: '#f8fafc',
  fontSize: 13,
  color: '#0f172a',
};

export function SettingInput({
  label,
  value,
  onChange,
  placeholder,
  numeric = false,
}: {
  label: string;
  value: string;
  onChange: (text: string) => void;
  placeholder?: string;
  numeric?: boolean;
}) {
  const id = useId();
  return (
    <div style={{ display: 'flex', flexDirection: 'column', gap: 6, minWidth: 0 }}>
      <label htmlFor={id} style={{ fontSize: 13, fontWeight: 600, color: '#334155' }}>
        {label}
      </label>
      <input
        id={id}
        type={numeric ? 'number' : 'text'}
        value={value}
        placeholder={placeholder}
        onChange={(event) => onChange(event.target.value)}
        spellCheck={false}
        autoComplete="off"
        style={numeric ? { ...INPUT_STYLE, width: 160, fontFamily: MONO_FONT } : INPUT_STYLE}
      />
    </div>
  );
}
