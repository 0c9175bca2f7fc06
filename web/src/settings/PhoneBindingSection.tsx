import { CircleCheck, Check, Smartphone } from 'lucide-react';
import { useCallback, useEffect, useId, useState } from 'react';
import { ApiError } from '../api/client';
import { user, type UserProfile } from '../api/operations';
import { ChallengeDialog } from '../auth/ChallengeDialog';
import { clearChallengeSession } from '../api/challenge';
import { codeInput, phoneInput } from '../auth/inputRules';
import { readRegistrationQueue } from '../duties/registrationQueue';
import { invoke, isDesktopShell } from '../desktop/framework';
import { PHONE_KEY, TOKEN_KEY } from '../lib/storageKeys';
import { DialogCloseButton, PrimaryButton, SecondaryButton } from '../ui/Button';
import { loadFailureText } from '../lib/listState';
import { RetryButton } from '../ui/LoadFailure';
import { ErrorLine } from '../ui/Messages';
import { ModalFrame } from '../ui/ModalFrame';
import { Spinner } from '../ui/Spinner';
import { TextField } from '../ui/TextField';
import { useAliveRef, useCountdown } from '../ui/hooks';
import { failureText } from './deviceView';
import { canConfirmPhoneChange, canSendToNewPhone, checkPhoneChangeAllowed, sendCodeLabel } from './phoneChange';
import { MONO_FONT, SettingsCard } from './SettingsControls';

type Step = 'idle' | 'original' | 'new';

const CODE_RESEND_SECONDS = 60;
const CHANGE_FAILED = '手机号更换失败';
const PROFILE_FAILED = '账户信息加载失败';

function checkAllowed(): Promise<void> {
  return checkPhoneChangeAllowed({
    queuedRegistrations: () => readRegistrationQueue(localStorage).length,
    isDesktopShell,
    invoke,
  });
}

export function PhoneBindingSection() {
  const alive = useAliveRef();
  const [profile, setProfile] = useState<UserProfile | null>(null);
  const [step, setStep] = useState<Step>('idle');
  const [challengeToken, setChallengeToken] = useState('');
  const [newPhone, setNewPhone] = useState('');
  const [code, setCode] = useState('');
  const [requestId, setRequestId] = useState('');
  const [countdown, startCountdown] = useCountdown();
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);

  const [loadFailure, setLoadFailure] = useState<string | null>(null);
  const [loading, setLoading] = useState(true);
  const loadProfile = useCallback(() => {
    setLoading(true);
    user
      .getProfile()
      .then(
        (loaded) => {
          if (!alive.current) return;
          setProfile(loaded ?? {});
          setLoadFailure(null);
        },
        (failure: unknown) => alive.current && setLoadFailure(loadFailureText(PROFILE_FAILED, failure)),
      )
      .finally(() => alive.current && setLoading(false));
  }, [alive]);
  useEffect(loadProfile, [loadProfile]);

  // A refused second factor starts again at the verification of the bound phone.
  const fail = (failure: unknown) => {
    if (!alive.current) return;
    setError(failureText(failure, CHANGE_FAILED));
    if (failure instanceof ApiError && failure.status === 403) {
      setStep('idle');
      setChallengeToken('');
      setRequestId('');
    }
  };

  // One step of the change: busy while it runs, its failure shown. A step that ends in a reload
  // keeps busy until the page is gone.
  const runStep = async (work: () => Promise<'reloading' | void>) => {
    setBusy(true);
    setError(null);
    let reloading = false;
    try {
      reloading = (await work()) === 'reloading';
    } catch (failure) {
      fail(failure);
    } finally {
      if (alive.current && !reloading) setBusy(false);
    }
  };

  const start = () =>
    runStep(async () => {
      await checkAllowed();
      if (!alive.current) return;
      setChallengeToken('');
      setNewPhone('');
      setCode('');
      setRequestId('');
      startCountdown(0);
      setStep('original');
    });

  const sendCode = () =>
    runStep(async () => {
      const reply = await user.phoneChange.send(newPhone, challengeToken);
      if (!reply?.requestId) throw new Error(CHANGE_FAILED);
      if (!alive.current) return;
      setRequestId(reply.requestId);
      setCode('');
      startCountdown(CODE_RESEND_SECONDS);
    });

  const confirm = () =>
    runStep(async () => {
      await checkAllowed();
      const reply = await user.phoneChange.confirm(requestId, code, challengeToken);
      if (!reply?.token) throw new Error(CHANGE_FAILED);
      localStorage.setItem(TOKEN_KEY, reply.token);
      // The number just verified, should the reply not repeat it: the old one must not stay.
      localStorage.setItem(PHONE_KEY, reply.phone || newPhone);
      clearChallengeSession();
      // The page starts again under the new session.
      window.location.reload();
      return 'reloading';
    });

  return (
    <SettingsCard icon={Smartphone} color="#2563eb" title="绑定手机号">
      <div style={{ display: 'flex', alignItems: 'center', gap: 16, flexWrap: 'wrap' }}>
        <div style={{ flex: 1, minWidth: 0 }}>
          <p style={{ fontSize: 18, fontWeight: 700, color: '#0f172a', letterSpacing: 0.5 }}>{profile ? profile.phone ?? '' : loadFailure ? '—' : '加载中...'}</p>
          {profile?.storageCode && (
            <p style={{ marginTop: 4, fontSize: 12, color: '#64748b' }}>
              存储编号：<span style={{ fontFamily: MONO_FONT, color: '#334155' }}>{profile.storageCode}</span>
            </p>
          )}
        </div>
        <SecondaryButton onClick={() => void start()} disabled={busy || !profile}>
          更换手机号
        </SecondaryButton>
      </div>
      {!profile && <ErrorLine message={loadFailure} action={<RetryButton onClick={loadProfile} busy={loading} />} />}
      {step !== 'new' && <ErrorLine message={error} />}

      {step === 'original' && (
        <ChallengeDialog
          title="验证原手机号"
          description={`原手机号：${profile?.phone ?? ''}`}
          onCancel={() => setStep('idle')}
          onSuccess={(token) => {
            setChallengeToken(token);
            setStep('new');
            setError(null);
          }}
        />
      )}
      {step === 'new' && (
        <NewPhoneDialog
          boundPhone={profile?.phone}
          newPhone={newPhone}
          code={code}
          requestId={requestId}
          countdown={countdown}
          busy={busy}
          error={error}
          onPhoneChange={(text) => {
            setNewPhone(phoneInput(text));
            setRequestId('');
            setCode('');
          }}
          onCodeChange={(text) => setCode(codeInput(text))}
          onSend={() => void sendCode()}
          onConfirm={() => void confirm()}
          onClose={() => setStep('idle')}
        />
      )}
    </SettingsCard>
  );
}

interface NewPhoneDialogProps {
  boundPhone?: string;
  newPhone: string;
  code: string;
  requestId: string;
  countdown: number;
  busy: boolean;
  error: string | null;
  onPhoneChange(text: string): void;
  onCodeChange(text: string): void;
  onSend(): void;
  onConfirm(): void;
  onClose(): void;
}

function NewPhoneDialog(props: NewPhoneDialogProps) {
  const { newPhone, code, requestId, countdown, busy } = props;
  const titleId = useId();
  const sendDisabled = busy || countdown > 0 || !canSendToNewPhone(newPhone, props.boundPhone);
  const confirmDisabled = busy || !canConfirmPhoneChange(requestId, code);
  return (
    <ModalFrame width={420} labelledBy={titleId} panelStyle={{ overflowY: 'auto' }}>
      <header style={{ display: 'flex', alignItems: 'center', gap: 12, padding: '20px 20px 12px' }}>
        <h2 id={titleId} style={{ flex: 1, minWidth: 0, fontSize: 17, fontWeight: 700, color: '#0f172a' }}>
          绑定新手机号
        </h2>
        <DialogCloseButton onClick={props.onClose} disabled={busy} />
      </header>
      <div style={{ display: 'flex', flexDirection: 'column', gap: 14, padding: '0 20px 22px' }}>
        <p style={{ display: 'flex', alignItems: 'center', gap: 6, fontSize: 13, color: '#15803d' }}>
          <CircleCheck size={16} />
          原手机号已验证
        </p>
        <TextField
          id={`${titleId}-phone`}
          label="新手机号"
          value={newPhone}
          onChange={props.onPhoneChange}
          placeholder="请输入新手机号"
          inputMode="tel"
          autoComplete="tel"
          maxLength={11}
          disabled={busy || countdown > 0}
          autoFocus
          trailing={
            <SecondaryButton onClick={props.onSend} disabled={sendDisabled} style={{ height: 30, padding: '0 10px', fontSize: 12 }}>
              {sendCodeLabel(countdown, requestId)}
            </SecondaryButton>
          }
        />
        <TextField
          id={`${titleId}-code`}
          label="新手机号验证码"
          value={code}
          onChange={props.onCodeChange}
          placeholder="请输入验证码"
          inputMode="numeric"
          autoComplete="one-time-code"
          maxLength={6}
          disabled={busy || !requestId}
          onEnter={confirmDisabled ? undefined : props.onConfirm}
        />
        <ErrorLine message={props.error} />
        <PrimaryButton onClick={props.onConfirm} disabled={confirmDisabled}>
          {busy ? <Spinner size={16} /> : <Check size={16} />}
          确认更换
        </PrimaryButton>
      </div>
    </ModalFrame>
  );
}
