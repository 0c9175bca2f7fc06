import { X } from 'lucide-react';
import type { ButtonHTMLAttributes, CSSProperties, ReactNode } from 'react';
import { Spinner } from './Spinner';
import { useHover } from './hooks';

interface PrimaryButtonProps extends Omit<ButtonHTMLAttributes<HTMLButtonElement>, 'style'> {
  busy?: boolean;
  children: ReactNode;
  style?: CSSProperties;
}

// The one filled action of a form: full width, a spinner while its request runs.
export function PrimaryButton({ busy = false, disabled, children, style, type = 'button', ...rest }: PrimaryButtonProps) {
  const [hovered, hover] = useHover();
  const off = disabled || busy;
  return (
    <button
      type={type}
      disabled={off}
      {...hover}
      {...rest}
      style={{
        width: '100%',
        height: 44,
        display: 'flex',
        alignItems: 'center',
        justifyContent: 'center',
        gap: 8,
        borderRadius: 10,
        fontSize: 15,
        fontWeight: 600,
        color: off ? '#94a3b8' : '#ffffff',
        background: off
          ? '#e2e8f0'
          : hovered
            ? 'linear-gradient(135deg, #1d4ed8, #4338ca)'
            : 'linear-gradient(135deg, #2563eb, #4f46e5)',
        boxShadow: off ? 'none' : '0 6px 16px rgba(37, 99, 235, 0.28)',
        cursor: off ? 'not-allowed' : 'pointer',
        transition: 'background 0.15s, box-shadow 0.15s',
        ...style,
      }}
    >
      {busy && <Spinner size={16} />}
      {children}
    </button>
  );
}

interface SecondaryButtonProps extends Omit<ButtonHTMLAttributes<HTMLButtonElement>, 'style'> {
  children: ReactNode;
  tone?: 'neutral' | 'warning';
  style?: CSSProperties;
}

export function SecondaryButton({ children, disabled, tone = 'neutral', style, type = 'button', ...rest }: SecondaryButtonProps) {
  const [hovered, hover] = useHover();
  const warning = tone === 'warning';
  return (
    <button
      type={type}
      disabled={disabled}
      {...hover}
      {...rest}
      style={{
        height: 36,
        padding: '0 14px',
        display: 'inline-flex',
        alignItems: 'center',
        justifyContent: 'center',
        gap: 6,
        borderRadius: 8,
        fontSize: 13,
        fontWeight: 600,
        border: `1px solid ${warning ? '#f59e0b' : '#cbd5e1'}`,
        color: disabled ? '#94a3b8' : warning ? '#ffffff' : '#334155',
        background: disabled
          ? '#f1f5f9'
          : warning
            ? hovered
              ? '#d97706'
              : '#f59e0b'
            : hovered
              ? '#f1f5f9'
              : '#ffffff',
        cursor: disabled ? 'not-allowed' : 'pointer',
        whiteSpace: 'nowrap',
        transition: 'background 0.15s',
        ...style,
      }}
    >
      {children}
    </button>
  );
}

interface LinkButtonProps extends Omit<ButtonHTMLAttributes<HTMLButtonElement>, 'style'> {
  children: ReactNode;
  muted?: boolean;
  style?: CSSProperties;
}

// A text-only action inside a sentence or under a form.
export function LinkButton({ children, disabled, muted = false, style, type = 'button', ...rest }: LinkButtonProps) {
  const [hovered, hover] = useHover();
  return (
    <button
      type={type}
      disabled={disabled}
      {...hover}
      {...rest}
      style={{
        display: 'inline-flex',
        alignItems: 'center',
        gap: 4,
        padding: '2px 0',
        fontSize: 13,
        fontWeight: 500,
        color: disabled ? '#94a3b8' : muted ? (hovered ? '#334155' : '#64748b') : hovered ? '#1d4ed8' : '#2563eb',
        textDecoration: hovered && !disabled ? 'underline' : 'none',
        cursor: disabled ? 'not-allowed' : 'pointer',
        ...style,
      }}
    >
      {children}
    </button>
  );
}

interface IconButtonProps {
  label: string;
  onClick: () => void;
  disabled?: boolean;
  size?: number;
  children: ReactNode;
}

// A small square button of a row, an icon only, that turns red under the pointer: removing and
// deleting. Its label is its accessible name and its tooltip.
export function IconButton({ label, onClick, disabled, size = 28, children }: IconButtonProps) {
  const [hovered, hover] = useHover();
  return (
    <button
      type="button"
      aria-label={label}
      title={label}
      onClick={onClick}
      disabled={disabled}
      {...hover}
      style={{
        width: size,
        height: size,
        flexShrink: 0,
        borderRadius: 7,
        display: 'flex',
        alignItems: 'center',
        justifyContent: 'center',
        color: disabled ? '#cbd5e1' : hovered ? '#dc2626' : '#94a3b8',
        background: hovered && !disabled ? '#fef2f2' : 'transparent',
        cursor: disabled ? 'not-allowed' : 'pointer',
      }}
    >
      {children}
    </button>
  );
}

// The "关闭" cross in a dialog's header.
export function DialogCloseButton({ onClick, disabled = false }: { onClick: () => void; disabled?: boolean }) {
  return (
    <button
      type="button"
      aria-label="关闭"
      title="关闭"
      onClick={onClick}
      disabled={disabled}
      style={{
        width: 30,
        height: 30,
        flexShrink: 0,
        borderRadius: 8,
        display: 'flex',
        alignItems: 'center',
        justifyContent: 'center',
        color: '#94a3b8',
        cursor: disabled ? 'not-allowed' : 'pointer',
      }}
    >
      <X size={18} />
    </button>
  );
}
