// The small round mark of a status line: green while all is well, amber while something fails.
// It pulses only while work runs: a mark that moves for ever makes the window paint for ever.
export const OK_COLOUR = '#22c55e';
export const ALERT_COLOUR = '#f59e0b';

export function StatusDot({ alert, pulse = false }: { alert: boolean; pulse?: boolean }) {
  const colour = alert ? ALERT_COLOUR : OK_COLOUR;
  return (
    <span
      aria-hidden="true"
      style={{
        width: 7,
        height: 7,
        flexShrink: 0,
        borderRadius: '50%',
        background: colour,
        boxShadow: pulse ? `0 0 0 3px ${alert ? 'rgba(245, 158, 11, 0.25)' : 'rgba(34, 197, 94, 0.2)'}` : undefined,
        animation: pulse ? 'pulse 1.5s ease-in-out infinite' : undefined,
      }}
    />
  );
}
