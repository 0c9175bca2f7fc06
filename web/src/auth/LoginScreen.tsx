import { Smartphone } from 'lucide-react';
import { useCallback, useEffect, useRef, useState } from 'react';
import { captchaSceneId } from '../lib/config';
import { readToken } from '../lib/storageKeys';
import { CheckingScreen } from '../ui/CheckingScreen';
import { LinkButton, PrimaryButton } from '../ui/Button';
import { ErrorLine } from '../ui/Messages';
import { TextField } from '../ui/TextField';
import { Spinner } from '../ui/Spinner';
import { useAliveRef } from '../ui/hooks';
import { AuthLayout, FormHeading } from './AuthPanel';
import { CodeStep } from './CodeStep';
import { CaptchaCancelled, useCaptcha } from './captcha';
import { isValidCode, isValidPhone, phoneInput } from './inputRules';
import { useAuth } from './useAuth';

export interface LoginScreenProps {
  onSuccess: () => void | Promise<void>;
  onGoToRegister: () => void;
  systemError?: string | null;
}

type Step = 'phone' | 'code';

export function LoginScreen({ onSuccess, onGoToRegister, systemError }: LoginScreenProps) {
  const session = useAuth();
  const captcha = useCaptcha();
  const alive = useAliveRef();
  const [step, setStep] = useState<Step>('phone');
  const [phone, setPhone] = useState('');
  const [code, setCode] = useState('');
  const [requesting, setRequesting] = useState(false);
  const inFlight = useRef(false);

  // A stored session is a finished login, unless the root sent us back here with an error
  // about it: then the form shows that error and a new login replaces the session.
  const [handingOver, setHandingOver] = useState(() => session.isLoggedIn && !systemError);
  const handedOverAtMount = useRef(false);

  const handOver = useCallback(async () => {
    setHandingOver(true);
    try {
      await onSuccess();
    } finally {
      // Still mounted: the root kept the login screen, so the key step failed or the session ended.
      if (alive.current) {
        setHandingOver(false);
        setStep('phone');
        setCode('');
      }
    }
  }, [onSuccess, alive]);

  useEffect(() => {
    if (!handingOver || handedOverAtMount.current) return;
    handedOverAtMount.current = true;
    void handOver();
    // Only the session found at mount is handed over here; later logins hand over from verify().
  }, []);

  const busy = requesting || session.loading || captcha.loading;

  // Captcha first; when it cannot be shown the code is requested without it. Resolves false
  // when the user gave the captcha up.
  const requestCode = async (): Promise<boolean> => {
    let captchaVerifyParam: string | undefined;
    try {
      captchaVerifyParam = await captcha.showCaptcha(captchaSceneId);
    } catch (failure) {
      if (failure instanceof CaptchaCancelled) return false;
      console.warn('验证码加载失败，降级为不使用验证码:', failure);
    }
    if (!alive.current) return false;
    await session.sendSms(phone, captchaVerifyParam, 'login');
    return true;
  };

  const runRequest = async (onSent: () => void, failureLog: string) => {
    if (inFlight.current) return;
    inFlight.current = true;
    setRequesting(true);
    try {
      if (await requestCode()) onSent();
    } catch (failure) {
      console.error(failureLog, failure);
    } finally {
      inFlight.current = false;
      if (alive.current) setRequesting(false);
    }
  };

  const canSend = isValidPhone(phone) && !busy;
  const send = () => {
    if (!canSend) return;
    void runRequest(() => {
      if (alive.current) setStep('code');
    }, '发送失败:');
  };

  const canResend = session.countdown <= 0 && !busy;
  const resend = () => {
    if (!canResend) return;
    void runRequest(() => undefined, '重新发送失败:');
  };

  const canVerify = isValidCode(code) && !busy;
  const verify = async () => {
    if (!canVerify || inFlight.current) return;
    inFlight.current = true;
    try {
      const ok = await session.verifySms(phone, code);
      if (ok && alive.current) void handOver();
    } finally {
      inFlight.current = false;
    }
  };

  if (handingOver) return <CheckingScreen />;

  const shownError = session.error || systemError || null;
  // The root's error about a session that is still stored can be retried without a new code.
  const retry =
    !session.error && systemError && readToken() !== null ? (
      <LinkButton onClick={() => void handOver()} style={{ flexShrink: 0, fontSize: 13 }}>
        重试
      </LinkButton>
    ) : undefined;

  const captchaPending = captcha.loading && (
    <div
      style={{
        display: 'flex',
        alignItems: 'center',
        justifyContent: 'center',
        gap: 8,
        fontSize: 13,
        color: '#64748b',
      }}
    >
      <Spinner size={14} color="#3b82f6" />
      <span>正在进行安全验证</span>
      <LinkButton onClick={captcha.cancelCaptcha}>取消</LinkButton>
    </div>
  );

  return (
    <AuthLayout>
      {step === 'phone' ? (
        <>
          <FormHeading title="登录" subtitle="使用手机号登录" />
          <div style={{ display: 'flex', flexDirection: 'column', gap: 18 }}>
            <ErrorLine message={shownError} action={retry} />
            <TextField
              id="login-phone"
              label="手机号"
              value={phone}
              onChange={(text) => setPhone(phoneInput(text))}
              placeholder="请输入手机号"
              autoFocus
              inputMode="numeric"
              autoComplete="tel"
              icon={Smartphone}
              onEnter={send}
            />
            <PrimaryButton onClick={send} disabled={!canSend} busy={session.loading}>
              {session.loading ? '发送中...' : '获取验证码'}
            </PrimaryButton>
            {captchaPending}
          </div>
          <p style={{ marginTop: 28, textAlign: 'center', fontSize: 13, color: '#64748b' }}>
            还没有账号？
            <LinkButton onClick={onGoToRegister} style={{ marginLeft: 4 }}>
              立即注册
            </LinkButton>
          </p>
        </>
      ) : (
        <CodeStep
          id="login-code"
          phone={phone}
          code={code}
          onCodeChange={setCode}
          error={<ErrorLine message={shownError} action={retry} />}
          submitLabel="登录"
          busyLabel="验证中..."
          busy={session.loading && !requesting}
          canSubmit={canVerify}
          onSubmit={() => void verify()}
          backLabel="更换手机号"
          onBack={() => {
            setStep('phone');
            setCode('');
          }}
          countdown={session.countdown}
          canResend={canResend}
          onResend={resend}
        >
          {captchaPending}
        </CodeStep>
      )}
    </AuthLayout>
  );
}
