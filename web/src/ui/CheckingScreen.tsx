import { ShieldCheck } from 'lucide-react';

// The loading screen: page start, and a finished login while the key setup decides.
export function CheckingScreen() {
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
        background: 'radial-gradient(ellipse at top left, #e0e7ff 0%, #f1f5f9 45%, #f8fafc 100%)',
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
          boxShadow: '0 12px 28px rgba(37, 99, 235, 0.3)',
          color: '#ffffff',
          animation: 'float 2s ease-in-out infinite',
        }}
      >
        <ShieldCheck size={30} />
      </div>
      <span role="status" style={{ fontSize: 14 }}>
        加载中...
      </span>
    </div>
  );
}
