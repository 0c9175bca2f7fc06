import type { ReactNode } from 'react';

// An icon centred in a tinted rounded square, as the cards' and dialogs' headers show them.
export function IconBadge({
  size,
  radius,
  color,
  background,
  children,
}: {
  size: number;
  radius: number;
  color: string;
  background: string;
  children: ReactNode;
}) {
  return (
    <span
      style={{
        width: size,
        height: size,
        flexShrink: 0,
        borderRadius: radius,
        display: 'flex',
        alignItems: 'center',
        justifyContent: 'center',
        color,
        background,
      }}
    >
      {children}
    </span>
  );
}
