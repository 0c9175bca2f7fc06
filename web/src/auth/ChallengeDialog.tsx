import { TriangleExclamationPoint } from 'lucide-react';
import { useCallback, useEffect, useId, useRef, useState } from 'react';
import { auth } from '../api/operations';
import { DialogCloseButton, LinkButton, PrimaryButton } from '../ui/Button';
import { ErrorLine, NoticeLine } from '../ui/Messages';
import { Spinner } from '../ui/Spinner';
import { useAliveRef, useCountdown } from '../ui/hooks';
import { ModalFrame } from '../ui/ModalFrame';
import { saveChallengeSession } from '../api/challenge';
import { isFrequencyRefusal } from './challengeRefusal';
import { CodeField } from './CodeStep';
import { failureMessage, isValidCode, resendLabel } from './inputRules';
import { IconBadge } from '../ui/IconBadge';

export interface ChallengeDialogProps {
  title?: string;
  description?: string;
  onSuccess: (challengeToken: string) => void;
  onCancel: () => void;
}

const RESEND_SECONDS = 60;
const FREQUENCY_NOTICE = '验证码发送过于频繁。若已收到验证码，请直接输入；未收到请稍后重试。';

// The SMS second factor of a guarded operation. It never closes itself: the caller removes it.
export function ChallengeDialog({
  title = '安全验证',
  description = '此操作需要二次验证，验证码已发送到您的手机',
  onSuccess,
  onCancel,
}: ChallengeDialogProps) {
  const alive = useAliveRef();
  const titleId = useId();
  const descriptionId = useId();
  const [code, setCode] = useState('');
  const [verifying, setVerifying] = useState(false);
  const [sending, setSending] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  const [sent, setSent] = useState(false);
  const [countdown, startCountdown] = useCountdown();
  const busy = useRef(false);
  const sentOnOpen = useRef(false);

  const send = useCallback(async () => {
    setSending(true);
    setError(null);
    setNotice(null);
    try {
      await auth.challengeSend();
      if (!alive.current) return;
      startCountdown(RESEND_SECONDS);
      setSent(true);
    } catch (failure) {
      if (!alive.current) return;
      const message = failureMessage(failure, '发送失败');
      if (isFrequencyRefusal(failure, message)) {
        startCountdown(RESEND_SECONDS);
        setSent(true);
        setNotice(FREQUENCY_NOTICE);
      } else {
        setError(message);
      }
    } finally {
      if (alive.current) setSending(false);
    }
  }, [alive, startCountdown]);

  useEffect(() => {
    if (sentOnOpen.current) return;
    sentOnOpen.current = true;
    void send();
  }, [send]);

  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.key === 'Escape') onCancel();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [onCancel]);

  const canVerify = isValidCode(code) && !verifying;
  const verify = async () => {
    if (!canVerify || busy.current) return;
    busy.current = true;
    setVerifying(true);
    setError(null);
    setNotice(null);
    try {
      const reply = await auth.challengeVerify(code);
      saveChallengeSession(reply.challengeToken, reply.expiresIn);
      if (alive.current) onSuccess(reply.challengeToken);
    } catch (failure) {
      if (alive.current) setError(failureMessage(failure, '验证失败'));
    } finally {
      busy.current = false;
      if (alive.current) setVerifying(false);
    }
  };

  const canResend = countdown <= 0 && !sending;

  return (
    <ModalFrame
      width={400}
      labelledBy={titleId}
      describedBy={descriptionId}
      onBackdrop={onCancel}
      panelStyle={{ overflowY: 'auto' }}
    >
      <header style={{ display: 'flex', alignItems: 'flex-start', gap: 12, padding: '20px 20px 16px' }}>
        <IconBadge size={40} radius={12} color="#d97706" background="#fef3c7">
          <TriangleExclamationPoint size={20} />
        </IconBadge>
        <div style={{ flex: 1, minWidth: 0 }}>
          <h2 id={titleId} style={{ fontSize: 17, fontWeight: 700, color: '#0f172a' }}>
            {title}
          </h2>
          <p id={descriptionId} style={{ marginTop: 4, fontSize: 13, lineHeight: 1.5, color: '#64748b' }}>
            {description}
          </p>
        </div>
        <DialogCloseButton onClick={onCancel} />
      </header>

      <div style={{ display: 'flex', flexDirection: 'column', gap: 14, padding: '0 20px 22px' }}>
        {error ? <ErrorLine message={error} /> : <NoticeLine message={notice} />}
        {!sent ? (
          <div
            style={{
              display: 'flex',
              alignItems: 'center',
              justifyContent: 'center',
              gap: 8,
              padding: '18px 0',
              fontSize: 14,
              color: '#64748b',
            }}
          >
            {sending && <Spinner size={16} color="#3b82f6" />}
            正在发送验证码...
          </div>
        ) : (
          <>
            <CodeField
              id={`${titleId}-code`}
              code={code}
              onCodeChange={(digits) => {
                setCode(digits);
                setError(null);
                setNotice(null);
              }}
              onEnter={() => void verify()}
            />
            <PrimaryButton onClick={() => void verify()} disabled={!canVerify} busy={verifying}>
              {verifying ? '验证中...' : '确认验证'}
            </PrimaryButton>
            <div style={{ display: 'flex', justifyContent: 'center' }}>
              <LinkButton onClick={() => void send()} disabled={!canResend}>
                {resendLabel(countdown)}
              </LinkButton>
            </div>
          </>
        )}
      </div>
    </ModalFrame>
  );
}
