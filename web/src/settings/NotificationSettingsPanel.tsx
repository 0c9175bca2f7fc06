import { Bell, Send } from 'lucide-react';
import { useCallback, useEffect, useRef, useState } from 'react';
import type { ReactNode } from 'react';
import { errorText } from '../api/client';
import { NOTIFICATION_CONFIG_CHANGED } from '../lib/windowEvents';
import { PrimaryButton, SecondaryButton } from '../ui/Button';
import { ErrorLine } from '../ui/Messages';
import { IconBadge } from '../ui/IconBadge';
import { useAliveRef } from '../ui/hooks';
import { loadNotificationConfig, saveNotificationConfig, sendTestMail, type NotificationConfig } from './notificationConfig';
import { joinList, notificationConfigProblem, parseList, thresholdFromText } from './notificationRules';
import { SettingInput, SettingSwitch } from './SettingsControls';

const SAVE_SETTLE_MS = 500;
const SAVE_FAILED = '设置保存失败，请重试';

// What the fields show: lists and the threshold keep the text as typed, so a trailing comma or
// a cleared number can be typed over; the record holds what the text reads as.
interface FieldTexts {
  emailRecipients: string;
  smsRecipients: string;
  threshold: string;
}

function textsOf(config: NotificationConfig): FieldTexts {
  return {
    emailRecipients: joinList(config.emailRecipients),
    smsRecipients: joinList(config.smsRecipients),
    threshold: String(config.notifyAfterConsecutiveFailures),
  };
}

function Section({ title, children }: { title: string; children: ReactNode }) {
  return (
    <section
      aria-label={title}
      style={{ display: 'flex', flexDirection: 'column', gap: 12, padding: 16, borderRadius: 12, border: '1px solid #e2e8f0', background: '#ffffff' }}
    >
      <h4 style={{ fontSize: 13, fontWeight: 700, color: '#334155' }}>{title}</h4>
      {children}
    </section>
  );
}

type MailMessage = { text: string; ok: boolean } | null;

export function NotificationSettingsPanel() {
  const alive = useAliveRef();
  const [config, setConfig] = useState<NotificationConfig>(loadNotificationConfig);
  const [texts, setTexts] = useState<FieldTexts>(() => textsOf(config));
  const [saving, setSaving] = useState(false);
  const [saveError, setSaveError] = useState<string | null>(null);
  const [sending, setSending] = useState(false);
  const [mailMessage, setMailMessage] = useState<MailMessage>(null);
  const working = useRef(config);
  working.current = config;

  const replace = useCallback((next: NotificationConfig) => {
    setConfig(next);
    setTexts(textsOf(next));
  }, []);

  useEffect(() => {
    const onChanged = (event: Event) => {
      const detail = (event as CustomEvent<NotificationConfig | undefined>).detail;
      replace(detail ?? loadNotificationConfig());
    };
    window.addEventListener(NOTIFICATION_CONFIG_CHANGED, onChanged);
    return () => window.removeEventListener(NOTIFICATION_CONFIG_CHANGED, onChanged);
  }, [replace]);

  const edit = (changes: Partial<NotificationConfig>) => setConfig((current) => ({ ...current, ...changes }));
  const editList = (key: 'emailRecipients' | 'smsRecipients', text: string) => {
    setTexts((current) => ({ ...current, [key]: text }));
    edit({ [key]: parseList(text) });
  };
  const editThreshold = (text: string) => {
    setTexts((current) => ({ ...current, threshold: text }));
    edit({ notifyAfterConsecutiveFailures: thresholdFromText(text) });
  };

  // Bad input is refused with its reason and stays in the fields.
  const store = (): string | null => {
    const problem = notificationConfigProblem(working.current);
    if (problem) return problem;
    return saveNotificationConfig(working.current) ? null : SAVE_FAILED;
  };

  const save = () => {
    const problem = store();
    setSaveError(problem);
    if (problem) return;
    setSaving(true);
    window.setTimeout(() => {
      if (alive.current) setSaving(false);
    }, SAVE_SETTLE_MS);
  };

  const sendTest = async () => {
    const recipients = working.current.emailRecipients;
    if (recipients.length === 0) {
      setMailMessage({ text: '请先填写至少一个收件人邮箱', ok: false });
      return;
    }
    const problem = notificationConfigProblem(working.current);
    if (problem) {
      setMailMessage({ text: problem, ok: false });
      return;
    }
    setSending(true);
    setMailMessage(null);
    // Saved with the corrected fields, an earlier refusal of them no longer holds.
    setSaveError(saveNotificationConfig(working.current) ? null : SAVE_FAILED);
    try {
      await sendTestMail(recipients);
      if (alive.current) setMailMessage({ text: '测试邮件已发送，请查收（含垃圾邮件箱）', ok: true });
    } catch (failure) {
      if (alive.current) setMailMessage({ text: errorText(failure) || '发送失败', ok: false });
    } finally {
      if (alive.current) setSending(false);
    }
  };

  return (
    <div style={{ display: 'flex', flexDirection: 'column', gap: 12, padding: 18, borderTop: '1px solid #f1f5f9', background: '#f8fafc' }}>
      <header style={{ display: 'flex', alignItems: 'center', gap: 10 }}>
        <IconBadge size={32} radius={9} color="#ea580c" background="#ffedd5">
          <Bell size={17} />
        </IconBadge>
        <div style={{ minWidth: 0 }}>
          <h3 style={{ fontSize: 15, fontWeight: 700, color: '#0f172a' }}>备份失败通知</h3>
          <p style={{ marginTop: 2, fontSize: 12, color: '#64748b' }}>
            配置自动备份失败时的通知方式，支持系统通知、邮件、短信和自定义 Webhook
          </p>
        </div>
      </header>

      <Section title="邮件通知">
        <SettingSwitch
          label="启用邮件通知"
          description="备份失败时，自动向下列邮箱发送提醒邮件"
          checked={config.emailEnabled}
          onChange={(emailEnabled) => edit({ emailEnabled })}
        />
        {config.emailEnabled && (
          <>
            <SettingInput
              label="收件人（逗号分隔，最多 5 个）"
              value={texts.emailRecipients}
              onChange={(text) => editList('emailRecipients', text)}
              placeholder="ops@example.com, admin@example.com"
            />
            <div style={{ display: 'flex', alignItems: 'center', gap: 12, flexWrap: 'wrap' }}>
              <SecondaryButton onClick={() => void sendTest()} disabled={sending}>
                <Send size={14} />
                {sending ? '发送中...' : '发送测试邮件'}
              </SecondaryButton>
              {mailMessage && (
                <span role={mailMessage.ok ? 'status' : 'alert'} style={{ fontSize: 13, color: mailMessage.ok ? '#16a34a' : '#dc2626', minWidth: 0, wordBreak: 'break-word' }}>
                  {mailMessage.text}
                </span>
              )}
            </div>
          </>
        )}
      </Section>

      <Section title="短信通知（待实现）">
        <SettingSwitch label="启用短信通知" checked={config.smsEnabled} onChange={(smsEnabled) => edit({ smsEnabled })} />
        {config.smsEnabled && (
          <>
            <SettingInput
              label="短信发送 Webhook URL"
              value={config.smsWebhook ?? ''}
              onChange={(smsWebhook) => edit({ smsWebhook })}
              placeholder="https://sms.example.com/api/send"
            />
            <SettingInput
              label="手机号（逗号分隔）"
              value={texts.smsRecipients}
              onChange={(text) => editList('smsRecipients', text)}
              placeholder="+86 138****1234, +86 139****5678"
            />
          </>
        )}
      </Section>

      <Section title="自定义 Webhook（Slack、钉钉等）">
        <SettingSwitch label="启用 Webhook" checked={config.webhookEnabled} onChange={(webhookEnabled) => edit({ webhookEnabled })} />
        {config.webhookEnabled && (
          <SettingInput
            label="Webhook URL"
            value={config.webhookUrl ?? ''}
            onChange={(webhookUrl) => edit({ webhookUrl })}
            placeholder="https://hooks.slack.com/services/T000/B000/XXXX"
          />
        )}
      </Section>

      <Section title="通知策略">
        <SettingSwitch
          label="每次失败都通知"
          description="关闭后，仅在连续失败指定次数后才发送通知"
          checked={config.notifyOnEveryFailure}
          onChange={(notifyOnEveryFailure) => edit({ notifyOnEveryFailure })}
        />
        {!config.notifyOnEveryFailure && (
          <SettingInput label="连续失败次数阈值" value={texts.threshold} onChange={editThreshold} placeholder="1" numeric />
        )}
      </Section>

      <ErrorLine message={saveError} />
      <PrimaryButton onClick={save} disabled={saving} style={{ width: 'auto', alignSelf: 'flex-start', padding: '0 24px', height: 40 }}>
        {saving ? '保存中...' : '保存设置'}
      </PrimaryButton>
    </div>
  );
}
