import { MessageSquareLock } from 'lucide-react';
import type { ReactNode } from 'react';
import { LinkButton, PrimaryButton } from '../ui/Button';
import { TextField } from '../ui/TextField';
import { FormHeading } from './AuthPanel';
import { codeInput, resendLabel } from './inputRules';

export interface CodeStepProps {
  id: string;
  phone: string;
  code: string;
  onCodeChange: (code: string) => void;
  error: ReactNode;
  submitLabel: string;
  busyLabel: string;
  busy: boolean;
  canSubmit: boolean;
  onSubmit: () => void;
  backLabel: string;
  onBack: () => void;
  countdown: number;
  canResend: boolean;
  onResend: () => void;
  children?: ReactNode;
}

interface CodeFieldProps {
  id: string;
  code: string;
  onCodeChange: (code: string) => void;
  onEnter: () => void;
}

// The SMS code field of every screen that asks for one: digits only, focused.
export function CodeField({ id, code, onCodeChange, onEnter }: CodeFieldProps) {
  return (
    <TextField
      id={id}
      label="验证码"
      value={code}
      onChange={(text) => onCodeChange(codeInput(text))}
      placeholder="请输入验证码"
      autoFocus
      inputMode="numeric"
      autoComplete="one-time-code"
      icon={MessageSquareLock}
      onEnter={onEnter}
    />
  );
}

// The second step of login and registration: the SMS code, its submit and the resend.
export function CodeStep(props: CodeStepProps) {
  return (
    <>
      <FormHeading title="验证" subtitle={`验证码已发送至 ${props.phone}`} />
      <div style={{ display: 'flex', flexDirection: 'column', gap: 18 }}>
        {props.error}
        <CodeField id={props.id} code={props.code} onCodeChange={props.onCodeChange} onEnter={props.onSubmit} />
        <PrimaryButton onClick={props.onSubmit} disabled={!props.canSubmit} busy={props.busy}>
          {props.busy ? props.busyLabel : props.submitLabel}
        </PrimaryButton>
        <div style={{ display: 'flex', alignItems: 'center', justifyContent: 'space-between' }}>
          <LinkButton muted onClick={props.onBack}>
            {props.backLabel}
          </LinkButton>
          <LinkButton onClick={props.onResend} disabled={!props.canResend}>
            {resendLabel(props.countdown)}
          </LinkButton>
        </div>
        {props.children}
      </div>
    </>
  );
}

