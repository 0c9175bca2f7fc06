import { Hourglass } from 'lucide-react';

// Stands in for a page that is not built yet.
export function PlaceholderPage({ title }: { title: string }) {
  return (
    <section style={{ maxWidth: 1120, margin: '0 auto', padding: 28 }}>
      <h1 style={{ fontSize: 22, fontWeight: 700, color: '#0f172a' }}>{title}</h1>
      <div
        style={{
          marginTop: 20,
          padding: '48px 24px',
          borderRadius: 16,
          border: '1px dashed #cbd5e1',
          background: '#ffffff',
          display: 'flex',
          flexDirection: 'column',
          alignItems: 'center',
          gap: 12,
          color: '#64748b',
        }}
      >
        <Hourglass size={28} color="#94a3b8" />
        <p style={{ fontSize: 14 }}>即将推出</p>
      </div>
    </section>
  );
}
