import { Building, Check, Smartphone, User } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';
import { buildLoginIdentity } from '../api/identity';
import { auth } from '../api/operations';
import { JUST_REGISTERED_KEY, PHONE_KEY, TOKEN_KEY } from '../lib/storageKeys';
import { LinkButton, PrimaryButton } from '../ui/Button';
import { ErrorLine } from '../ui/Messages';
import { TextField } from '../ui/TextField';
import { useAliveRef } from '../ui/hooks';
import { AuthLayout, FormHeading } from './AuthPanel';
import { CodeStep } from './CodeStep';
import {
  COMPANY_MAX_LENGTH,
  NICKNAME_MAX_LENGTH,
  failureMessage,
  isValidCode,
  isValidPhone,
  limitLength,
  phoneInput,
} from './inputRules';
import { useAuth } from './useAuth';

export interface RegisterScreenProps {
  onSuccess: () => void | Promise<void>;
  onGoToLogin: () => void;
}

type Step = 'info' | 'code';
type AccountType = 'enterprise' | 'personal';

const ACCOUNT_TYPES: { id: AccountType; label: string }[] = [
  { id: 'enterprise', label: '企业' },
  { id: 'personal', label: '个人' },
];

interface RegisterReply {
  token?: unknown;
}

export function RegisterScreen({ onSuccess, onGoToLogin }: RegisterScreenProps) {
  const session = useAuth();
  const alive = useAliveRef();
  const [step, setStep] = useState<Step>('info');
  const [accountType, setAccountType] = useState<AccountType>('enterprise');
  const [phone, setPhone] = useState('');
  const [nickname, setNickname] = useState('');
  const [company, setCompany] = useState('');
  const [code, setCode] = useState('');
  const [registering, setRegistering] = useState(false);
  const [ownError, setOwnError] = useState<string | null>(null);
  const [success, setSuccess] = useState(false);
  const sending = useRef(false);

  // A stored session is not handed over: this screen opens only from the login form, which shows
  // with one only after its account or key step failed, so handing it over again would fall straight
  // back to login. A registration replaces it.

  const enterprise = accountType === 'enterprise';
  const infoComplete =
    isValidPhone(phone) && nickname.trim() !== '' && (!enterprise || company.trim() !== '');

  const requestCode = async (onSent: () => void, failureLog: string) => {
    if (sending.current) return;
    sending.current = true;
    try {
      await session.sendSms(phone, undefined, 'register');
      if (alive.current) onSent();
    } catch (failure) {
      console.error(failureLog, failure);
    } finally {
      sending.current = false;
    }
  };

  const canSend = infoComplete && !session.loading;
  const send = () => {
    if (!canSend) return;
    setOwnError(null);
    void requestCode(() => setStep('code'), '发送失败:');
  };

  const canResend = session.countdown <= 0 && !session.loading;
  const resend = () => {
    if (!canResend) return;
    void requestCode(() => undefined, '重新发送失败:');
  };

  const canRegister = isValidCode(code) && !registering;
  const register = async () => {
    if (!canRegister) return;
    setRegistering(true);
    setOwnError(null);
    try {
      const identity = await buildLoginIdentity(phone);
      const reply = (await auth.register({
        phone,
        code,
        nickname: nickname.trim(),
        ...(enterprise ? { companyName: company.trim() } : {}),
        ...(identity ?? {}),
      })) as RegisterReply;
      const token = typeof reply?.token === 'string' ? reply.token : '';
      if (!token) throw new Error('注册失败');
      localStorage.setItem(TOKEN_KEY, token);
      localStorage.setItem(PHONE_KEY, phone);
      localStorage.setItem(JUST_REGISTERED_KEY, '1');
      if (!alive.current) return;
      setSuccess(true);
      void onSuccess();
    } catch (failure) {
      if (alive.current) setOwnError(failureMessage(failure, '注册失败'));
    } finally {
      if (alive.current) setRegistering(false);
    }
  };

  if (success) {
    return (
      <AuthLayout>
        <RegisterSuccess />
      </AuthLayout>
    );
  }

  const shownError = ownError || session.error;

  return (
    <AuthLayout>
      {step === 'info' ? (
        <>
          <FormHeading title="注册" subtitle="创建您的Veltrin账号" />
          <div style={{ display: 'flex', flexDirection: 'column', gap: 14 }}>
            <ErrorLine message={shownError} />
            <AccountTypeSwitch value={accountType} onChange={setAccountType} />
            <TextField
              id="register-phone"
              label="手机号"
              required
              value={phone}
              onChange={(text) => setPhone(phoneInput(text))}
              placeholder="请输入手机号"
              autoFocus
              inputMode="numeric"
              autoComplete="tel"
              icon={Smartphone}
            />
            <TextField
              id="register-nickname"
              label="昵称"
              required
              value={nickname}
              onChange={(text) => setNickname(limitLength(text, NICKNAME_MAX_LENGTH))}
              placeholder="请输入昵称"
              icon={User}
            />
            {enterprise && (
              <TextField
                id="register-company"
                label="公司名称"
                required
                value={company}
                onChange={(text) => setCompany(limitLength(text, COMPANY_MAX_LENGTH))}
                placeholder="请输入公司名称"
                icon={Building}
              />
            )}
            <PrimaryButton onClick={send} disabled={!canSend} busy={session.loading} style={{ marginTop: 4 }}>
              {session.loading ? '发送中...' : '获取验证码'}
            </PrimaryButton>
          </div>
          <p style={{ marginTop: 22, textAlign: 'center', fontSize: 13, color: '#64748b' }}>
            已有账号？
            <LinkButton onClick={onGoToLogin} style={{ marginLeft: 4 }}>
              去登录
            </LinkButton>
          </p>
        </>
      ) : (
        <CodeStep
          id="register-code"
          phone={phone}
          code={code}
          onCodeChange={setCode}
          error={<ErrorLine message={shownError} />}
          submitLabel="注册"
          busyLabel="注册中..."
          busy={registering}
          canSubmit={canRegister}
          onSubmit={() => void register()}
          backLabel="返回修改信息"
          onBack={() => {
            setStep('info');
            setCode('');
          }}
          countdown={session.countdown}
          canResend={canResend}
          onResend={resend}
        />
      )}
    </AuthLayout>
  );
}

function AccountTypeSwitch({ value, onChange }: { value: AccountType; onChange: (type: AccountType) => void }) {
  return (
    <div
      role="radiogroup"
      aria-label="账号类型"
      style={{ display: 'flex', padding: 4, gap: 4, borderRadius: 10, background: '#f1f5f9' }}
    >
      {ACCOUNT_TYPES.map(({ id, label }) => {
        const active = id === value;
        return (
          <button
            key={id}
            type="button"
            role="radio"
            aria-checked={active}
            onClick={() => onChange(id)}
            style={{
              flex: 1,
              height: 32,
              borderRadius: 7,
              fontSize: 14,
              fontWeight: active ? 600 : 500,
              color: active ? '#1d4ed8' : '#64748b',
              background: active ? '#ffffff' : 'transparent',
              boxShadow: active ? '0 1px 3px rgba(15, 23, 42, 0.12)' : 'none',
              cursor: 'pointer',
              transition: 'background 0.15s, color 0.15s',
            }}
          >
            {label}
          </button>
        );
      })}
    </div>
  );
}

const SUCCESS_STAGES = ['账号创建成功', '正在初始化加密密钥', '正在同步密钥到云端'];
const STAGE_TIMES_MS = [700, 1600];

// Shown while the root sets up the first key of the new account.
function RegisterSuccess() {
  const [stage, setStage] = useState(0);
  useEffect(() => {
    const timers = STAGE_TIMES_MS.map((ms, index) => window.setTimeout(() => setStage(index + 1), ms));
    return () => timers.forEach((timer) => window.clearTimeout(timer));
  }, []);
  return (
    <div style={{ display: 'flex', flexDirection: 'column', alignItems: 'center', textAlign: 'center' }}>
      <div
        style={{
          width: 64,
          height: 64,
          borderRadius: '50%',
          display: 'flex',
          alignItems: 'center',
          justifyContent: 'center',
          background: 'linear-gradient(135deg, #22c55e, #16a34a)',
          boxShadow: '0 12px 28px rgba(34, 197, 94, 0.3)',
          color: '#ffffff',
        }}
      >
        <Check size={32} strokeWidth={3} />
      </div>
      <h2 style={{ marginTop: 20, fontSize: 24, fontWeight: 700, color: '#0f172a' }}>注册成功</h2>
      <p
        role="status"
        style={{ marginTop: 10, fontSize: 15, fontWeight: 500, color: '#2563eb', animation: 'pulse-soft 1s ease-in-out infinite' }}
      >
        {SUCCESS_STAGES[stage]}…
      </p>
      <div aria-hidden="true" style={{ marginTop: 18, display: 'flex', gap: 8 }}>
        {SUCCESS_STAGES.map((label, index) => (
          <span
            key={label}
            style={{
              width: 40,
              height: 6,
              borderRadius: 3,
              background: index <= stage ? 'linear-gradient(90deg, #3b82f6, #6366f1)' : '#e2e8f0',
              transition: 'background 0.3s',
            }}
          />
        ))}
      </div>
      <p style={{ marginTop: 22, fontSize: 13, color: '#475569' }}>首次登录正在为您生成端到端加密密钥</p>
      <p style={{ marginTop: 6, fontSize: 13, color: '#94a3b8' }}>请稍候，马上完成</p>
    </div>
  );
}
