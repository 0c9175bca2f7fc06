import { KeyRound, ShieldCheck } from 'lucide-react';
import type { ReactNode } from 'react';

const TAGS = ['AES-256-GCM', '手机验证码', '托管密钥'];

// The fixed brand panel beside the login and registration forms.
export function AuthPanel() {
  return (
    <aside
      style={{
        position: 'relative',
        width: 360,
        flexShrink: 0,
        padding: '40px 34px',
        display: 'flex',
        flexDirection: 'column',
        justifyContent: 'space-between',
        color: '#ffffff',
        background: 'linear-gradient(160deg, #0f172a 0%, #1e3a8a 62%, #3730a3 100%)',
        overflow: 'hidden',
        userSelect: 'none',
      }}
    >
      <div
        aria-hidden="true"
        style={{
          position: 'absolute',
          right: -80,
          top: -80,
          width: 240,
          height: 240,
          borderRadius: '50%',
          background: 'radial-gradient(circle, rgba(96, 165, 250, 0.35), rgba(96, 165, 250, 0) 70%)',
        }}
      />
      <div
        aria-hidden="true"
        style={{
          position: 'absolute',
          left: -60,
          bottom: -90,
          width: 220,
          height: 220,
          borderRadius: '50%',
          background: 'radial-gradient(circle, rgba(129, 140, 248, 0.3), rgba(129, 140, 248, 0) 70%)',
        }}
      />
      <div style={{ position: 'relative' }}>
        <div
          style={{
            width: 52,
            height: 52,
            borderRadius: 14,
            display: 'flex',
            alignItems: 'center',
            justifyContent: 'center',
            background: 'linear-gradient(135deg, #3b82f6, #6366f1)',
            boxShadow: '0 10px 24px rgba(59, 130, 246, 0.35)',
          }}
        >
          <KeyRound size={26} />
        </div>
        <h1 style={{ marginTop: 22, fontSize: 30, fontWeight: 700, letterSpacing: 0.5 }}>Veltrin</h1>
        <p style={{ marginTop: 10, fontSize: 17, fontWeight: 600, color: '#e0e7ff' }}>托管密钥加密云备份</p>
        <p style={{ marginTop: 8, fontSize: 13, lineHeight: 1.6, color: '#a5b4fc' }}>手机验证码登录后自动同步加密密钥</p>
      </div>

      <div aria-hidden="true" style={{ position: 'relative', display: 'flex', justifyContent: 'center' }}>
        <div
          style={{
            width: 148,
            height: 148,
            borderRadius: '50%',
            display: 'flex',
            alignItems: 'center',
            justifyContent: 'center',
            border: '1px solid rgba(147, 197, 253, 0.18)',
          }}
        >
          <div
            style={{
              width: 104,
              height: 104,
              borderRadius: '50%',
              display: 'flex',
              alignItems: 'center',
              justifyContent: 'center',
              border: '1px solid rgba(147, 197, 253, 0.3)',
              background: 'rgba(255, 255, 255, 0.04)',
            }}
          >
            <div
              style={{
                width: 64,
                height: 64,
                borderRadius: 18,
                display: 'flex',
                alignItems: 'center',
                justifyContent: 'center',
                background: 'rgba(255, 255, 255, 0.1)',
              }}
            >
              <ShieldCheck size={32} color="#93c5fd" />
            </div>
          </div>
        </div>
      </div>

      <div style={{ position: 'relative', display: 'flex', flexWrap: 'wrap', gap: 8 }}>
        {TAGS.map((tag) => (
          <span
            key={tag}
            style={{
              padding: '5px 10px',
              borderRadius: 999,
              fontSize: 12,
              fontWeight: 500,
              color: '#dbeafe',
              background: 'rgba(255, 255, 255, 0.1)',
              border: '1px solid rgba(255, 255, 255, 0.16)',
            }}
          >
            {tag}
          </span>
        ))}
      </div>
    </aside>
  );
}

// The centred card of the login and registration screens: the brand panel, then the form.
export function AuthLayout({ children }: { children: ReactNode }) {
  return (
    <div
      style={{
        height: '100vh',
        overflow: 'auto',
        display: 'flex',
        padding: 24,
        background: 'radial-gradient(ellipse at top left, #e0e7ff 0%, #f1f5f9 45%, #f8fafc 100%)',
      }}
    >
      <div
        style={{
          margin: 'auto',
          width: 880,
          maxWidth: '100%',
          minHeight: 540,
          display: 'flex',
          borderRadius: 20,
          overflow: 'hidden',
          background: '#ffffff',
          boxShadow: '0 24px 60px rgba(15, 23, 42, 0.12), 0 2px 6px rgba(15, 23, 42, 0.05)',
        }}
      >
        <AuthPanel />
        <main
          style={{
            flex: 1,
            minWidth: 0,
            padding: '40px 48px',
            display: 'flex',
            flexDirection: 'column',
            justifyContent: 'center',
          }}
        >
          {children}
        </main>
      </div>
    </div>
  );
}

export function FormHeading({ title, subtitle }: { title: string; subtitle: ReactNode }) {
  return (
    <header style={{ marginBottom: 24 }}>
      <h2 style={{ fontSize: 24, fontWeight: 700, color: '#0f172a' }}>{title}</h2>
      <p style={{ marginTop: 6, fontSize: 14, color: '#64748b', wordBreak: 'break-all' }}>{subtitle}</p>
    </header>
  );
}
