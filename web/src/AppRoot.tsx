import { useState } from 'react';
import { ShieldCheck } from 'lucide-react';

export type Screen = 'checking' | 'login' | 'register' | 'import_key' | 'main';

function CheckingScreen() {
  return (
    <div
      style={{
        height: '100vh',
        display: 'flex',
        flexDirection: 'column',
        alignItems: 'center',
        justifyContent: 'center',
        gap: 16,
        color: '#64748b',
      }}
    >
      <div
        style={{
          width: 56,
          height: 56,
          borderRadius: 16,
          display: 'flex',
          alignItems: 'center',
          justifyContent: 'center',
          background: 'linear-gradient(135deg, #2563eb, #4f46e5)',
          color: '#ffffff',
          animation: 'float 2s ease-in-out infinite',
        }}
      >
        <ShieldCheck size={30} />
      </div>
      <span style={{ fontSize: 14 }}>加载中...</span>
    </div>
  );
}

// The page's entry: decides which screen is shown. Only the first screen exists so far.
export function AppRoot() {
  const [screen] = useState<Screen>('checking');
  switch (screen) {
    default:
      return <CheckingScreen />;
  }
}
