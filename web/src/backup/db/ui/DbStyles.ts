import type { CSSProperties } from 'react';

export const DB_CARD_STYLE: CSSProperties = {
  borderRadius: 16,
  background: '#ffffff',
  border: '1px solid #e2e8f0',
  boxShadow: '0 1px 3px rgba(15, 23, 42, 0.04)',
  minWidth: 0,
};

export const DB_CARD_TITLE_STYLE: CSSProperties = {
  display: 'flex',
  alignItems: 'center',
  gap: 8,
  fontSize: 16,
  fontWeight: 700,
  color: '#0f172a',
  minWidth: 0,
};

export const DB_LABEL_STYLE: CSSProperties = { fontSize: 13, fontWeight: 600, color: '#334155' };

// Long names and hosts stay on their line.
export const DB_ELLIPSIS: CSSProperties = { minWidth: 0, overflow: 'hidden', textOverflow: 'ellipsis', whiteSpace: 'nowrap' };

export const DB_SELECT_STYLE: CSSProperties = {
  height: 36,
  padding: '0 10px',
  borderRadius: 8,
  border: '1px solid #cbd5e1',
  background: '#ffffff',
  fontSize: 14,
  color: '#0f172a',
  cursor: 'pointer',
};
