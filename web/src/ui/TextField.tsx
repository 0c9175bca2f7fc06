import type { ComponentType, KeyboardEvent, ReactNode } from 'react';
import { useState } from 'react';

interface TextFieldProps {
  id: string;
  label: string;
  value: string;
  onChange: (value: string) => void;
  placeholder?: string;
  required?: boolean;
  autoFocus?: boolean;
  maxLength?: number;
  inputMode?: 'text' | 'numeric' | 'tel';
  autoComplete?: string;
  disabled?: boolean;
  icon?: ComponentType<{ size?: number; color?: string }>;
  onEnter?: () => void;
  trailing?: ReactNode;
}

// A labelled single-line input; the caller filters what is typed through `onChange`.
export function TextField({
  id,
  label,
  value,
  onChange,
  placeholder,
  required = false,
  autoFocus = false,
  maxLength,
  inputMode = 'text',
  autoComplete = 'off',
  disabled = false,
  icon: Icon,
  onEnter,
  trailing,
}: TextFieldProps) {
  const [focused, setFocused] = useState(false);
  const onKeyDown = (event: KeyboardEvent<HTMLInputElement>) => {
    if (event.key === 'Enter' && !event.nativeEvent.isComposing && onEnter) {
      event.preventDefault();
      onEnter();
    }
  };
  return (
    <div style={{ display: 'flex', flexDirection: 'column', gap: 6 }}>
      <label htmlFor={id} style={{ fontSize: 13, fontWeight: 600, color: '#334155' }}>
        {label}
        {required && <span style={{ color: '#ef4444', marginLeft: 2 }}>*</span>}
      </label>
      <div
        style={{
          display: 'flex',
          alignItems: 'center',
          gap: 8,
          height: 44,
          padding: '0 12px',
          borderRadius: 10,
          border: `1px solid ${focused ? '#3b82f6' : '#e2e8f0'}`,
          background: disabled ? '#f1f5f9' : focused ? '#ffffff' : '#f8fafc',
          boxShadow: focused ? '0 0 0 3px rgba(59, 130, 246, 0.15)' : 'none',
          transition: 'border-color 0.15s, box-shadow 0.15s, background 0.15s',
        }}
      >
        {Icon && <Icon size={17} color={focused ? '#3b82f6' : '#94a3b8'} />}
        <input
          id={id}
          value={value}
          onChange={(event) => onChange(event.target.value)}
          onKeyDown={onKeyDown}
          onFocus={() => setFocused(true)}
          onBlur={() => setFocused(false)}
          placeholder={placeholder}
          autoFocus={autoFocus}
          maxLength={maxLength}
          inputMode={inputMode}
          autoComplete={autoComplete}
          disabled={disabled}
          spellCheck={false}
          style={{
            flex: 1,
            minWidth: 0,
            height: '100%',
            fontSize: 15,
            color: '#0f172a',
            outline: 'none',
            boxShadow: 'none',
          }}
        />
        {trailing}
      </div>
    </div>
  );
}
