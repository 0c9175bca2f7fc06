import { LoaderCircle } from 'lucide-react';

export function Spinner({ size = 16, color = 'currentColor' }: { size?: number; color?: string }) {
  return (
    <LoaderCircle
      size={size}
      color={color}
      aria-hidden="true"
      style={{ animation: 'spin 1s linear infinite', flexShrink: 0 }}
    />
  );
}
