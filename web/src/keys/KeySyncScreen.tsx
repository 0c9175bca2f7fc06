import { KeyRound, LogOut, MessageSquareLock, TriangleExclamationPoint } from 'lucide-react';
import { useState } from 'react';
import { ChallengeDialog } from '../auth/ChallengeDialog';
import { LinkButton, PrimaryButton, SecondaryButton } from '../ui/Button';
import { ErrorLine } from '../ui/Messages';

export interface KeySyncScreenProps {
  onImport: (recoveryKey: string) => void;
  onRecover: (challengeToken: string) => void;
  loading: boolean;
  error: string | null;
  // A way back to the login screen for someone who can do neither (another account, no key).
  onLogout?: () => void;
}

// This computer has no key of the account: paste the recovery key, or take over the escrowed
// key after an SMS check.
export function KeySyncScreen({ onImport, onRecover, loading, error, onLogout }: KeySyncScreenProps) {
  const [recoveryKey, setRecoveryKey] = useState('');
  const [warningOpen, setWarningOpen] = useState(false);
  const [dialogOpen, setDialogOpen] = useState(false);
  const [focused, setFocused] = useState(false);

  const trimmed = recoveryKey.trim();
  const canImport = trimmed !== '' && !loading;
  const submit = () => {
    if (canImport) onImport(trimmed);
  };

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
      <main
        style={{
          margin: 'auto',
          width: 560,
          maxWidth: '100%',
          padding: '32px 36px',
          borderRadius: 20,
          background: '#ffffff',
          boxShadow: '0 24px 60px rgba(15, 23, 42, 0.12), 0 2px 6px rgba(15, 23, 42, 0.05)',
        }}
      >
        <header style={{ display: 'flex', alignItems: 'flex-start', gap: 14 }}>
          <span
            style={{
              width: 48,
              height: 48,
              flexShrink: 0,
              borderRadius: 14,
              display: 'flex',
              alignItems: 'center',
              justifyContent: 'center',
              color: '#ffffff',
              background: 'linear-gradient(135deg, #2563eb, #4f46e5)',
              boxShadow: '0 10px 22px rgba(37, 99, 235, 0.28)',
            }}
          >
            <KeyRound size={24} />
          </span>
          <div style={{ minWidth: 0 }}>
            <h1 style={{ fontSize: 22, fontWeight: 700, color: '#0f172a' }}>同步加密密钥</h1>
            <p style={{ marginTop: 6, fontSize: 14, lineHeight: 1.6, color: '#64748b' }}>
              检测到当前电脑没有本机加密密钥。可通过手机验证码从后台托管密钥同步。
            </p>
          </div>
        </header>

        <form
          onSubmit={(event) => {
            event.preventDefault();
            submit();
          }}
          style={{ marginTop: 22, display: 'flex', flexDirection: 'column', gap: 12 }}
        >
          <ErrorLine message={error} />
          <label htmlFor="recovery-key" style={{ fontSize: 13, fontWeight: 600, color: '#334155' }}>
            恢复密钥
          </label>
          <textarea
            id="recovery-key"
            rows={3}
            value={recoveryKey}
            onChange={(event) => setRecoveryKey(event.target.value)}
            onFocus={() => setFocused(true)}
            onBlur={() => setFocused(false)}
            placeholder="粘贴您在首次设置时保存的恢复密钥..."
            autoFocus
            spellCheck={false}
            autoComplete="off"
            style={{
              width: '100%',
              resize: 'none',
              padding: '10px 12px',
              borderRadius: 10,
              fontSize: 14,
              lineHeight: 1.5,
              fontFamily: 'ui-monospace, SFMono-Regular, Menlo, Consolas, monospace',
              color: '#0f172a',
              border: `1px solid ${focused ? '#3b82f6' : '#e2e8f0'}`,
              background: focused ? '#ffffff' : '#f8fafc',
              outline: 'none',
              boxShadow: focused ? '0 0 0 3px rgba(59, 130, 246, 0.15)' : 'none',
            }}
          />
          <PrimaryButton type="submit" disabled={!canImport} busy={loading}>
            {loading ? '同步中...' : '同步密钥'}
          </PrimaryButton>
        </form>

        <p style={{ marginTop: 14, fontSize: 12, lineHeight: 1.6, color: '#94a3b8' }}>
          恢复密钥仅用于兼容旧账号。已启用后台托管密钥的账号可直接使用手机验证码找回。
        </p>

        <div style={{ marginTop: 16, paddingTop: 16, borderTop: '1px solid #f1f5f9' }}>
          {!warningOpen ? (
            <SecondaryButton onClick={() => setWarningOpen(true)} disabled={loading} style={{ width: '100%', height: 40 }}>
              <MessageSquareLock size={16} />
              忘记恢复密钥，使用手机验证码找回
            </SecondaryButton>
          ) : (
            <div
              style={{
                padding: 14,
                borderRadius: 12,
                border: '1px solid #fde68a',
                background: '#fffbeb',
              }}
            >
              <div style={{ display: 'flex', gap: 10, alignItems: 'flex-start' }}>
                <TriangleExclamationPoint size={18} color="#d97706" style={{ flexShrink: 0, marginTop: 1 }} />
                <p style={{ fontSize: 13, lineHeight: 1.6, color: '#92400e' }}>
                  手机验证后将从后台托管密钥恢复旧加密密钥。历史备份仍可解密，请在可信设备上操作。
                </p>
              </div>
              <div style={{ marginTop: 12, display: 'flex', justifyContent: 'flex-end', gap: 8 }}>
                <SecondaryButton onClick={() => setWarningOpen(false)} disabled={loading}>
                  取消
                </SecondaryButton>
                <SecondaryButton tone="warning" onClick={() => setDialogOpen(true)} disabled={loading}>
                  短信验证找回
                </SecondaryButton>
              </div>
            </div>
          )}
        </div>

        {onLogout && (
          <div style={{ marginTop: 14, display: 'flex', justifyContent: 'center' }}>
            <LinkButton muted onClick={onLogout} disabled={loading}>
              <LogOut size={14} />
              退出登录
            </LinkButton>
          </div>
        )}
      </main>

      {dialogOpen && (
        <ChallengeDialog
          title="找回加密密钥"
          description="验证码通过后将恢复后台托管的加密密钥"
          onCancel={() => setDialogOpen(false)}
          onSuccess={(challengeToken) => {
            setDialogOpen(false);
            onRecover(challengeToken);
          }}
        />
      )}
    </div>
  );
}
