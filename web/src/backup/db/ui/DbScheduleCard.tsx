import { CalendarClock, Check, CircleAlert } from 'lucide-react';
import { useId } from 'react';
import { SecondaryButton } from '../../../ui/Button';
import {
  FREQUENCIES,
  HOUR_OPTIONS,
  MINUTE_OPTIONS,
  scheduleCardTitle,
  SCHEDULE_UNSAVED_TEXT,
  type DbSource,
  type ScheduleForm,
} from '../dbSources';
import { DB_CARD_STYLE, DB_CARD_TITLE_STYLE, DB_ELLIPSIS, DB_LABEL_STYLE, DB_SELECT_STYLE } from './DbStyles';

export interface DbScheduleCardProps {
  source: DbSource;
  form: ScheduleForm;
  saved: boolean;
  unsaved: boolean;
  onEdit: (patch: Partial<ScheduleForm>) => void;
  onSave: () => void;
}

export function DbScheduleCard({ source, form, saved, unsaved, onEdit, onSave }: DbScheduleCardProps) {
  const id = useId();
  return (
    <section style={{ ...DB_CARD_STYLE, padding: 20, display: 'flex', flexDirection: 'column', gap: 16 }}>
      <div style={{ display: 'flex', alignItems: 'center', gap: 12 }}>
        <h2 style={{ ...DB_CARD_TITLE_STYLE, flex: 1 }}>
          <CalendarClock size={18} color="#7c3aed" style={{ flexShrink: 0 }} />
          <span style={DB_ELLIPSIS}>{scheduleCardTitle(source)}</span>
        </h2>
        <DbSwitch label="定时备份" checked={form.enabled} onChange={(enabled) => onEdit({ enabled })} />
      </div>

      {form.enabled && (
        <div style={{ display: 'flex', flexWrap: 'wrap', alignItems: 'flex-end', gap: '14px 28px' }}>
          <div style={{ display: 'flex', flexDirection: 'column', gap: 6 }}>
            <span id={`${id}-freq`} style={DB_LABEL_STYLE}>
              备份频率
            </span>
            <div role="radiogroup" aria-labelledby={`${id}-freq`} style={{ display: 'flex', gap: 6 }}>
              {FREQUENCIES.map((option) => {
                const checked = form.frequency === option.value;
                return (
                  <button
                    key={option.value}
                    type="button"
                    role="radio"
                    aria-checked={checked}
                    onClick={() => onEdit({ frequency: option.value })}
                    style={{
                      height: 36,
                      padding: '0 14px',
                      borderRadius: 8,
                      fontSize: 13,
                      fontWeight: checked ? 600 : 500,
                      border: `1px solid ${checked ? '#3b82f6' : '#cbd5e1'}`,
                      background: checked ? '#eff6ff' : '#ffffff',
                      color: checked ? '#1d4ed8' : '#475569',
                      cursor: 'pointer',
                    }}
                  >
                    {option.label}
                  </button>
                );
              })}
            </div>
          </div>

          {form.frequency === 'interval' ? (
            <div style={{ display: 'flex', flexDirection: 'column', gap: 6 }}>
              <label htmlFor={`${id}-interval`} style={DB_LABEL_STYLE}>
                间隔（分钟）
              </label>
              <input
                id={`${id}-interval`}
                type="number"
                min={1}
                max={1440}
                step={1}
                value={form.intervalMinutes}
                onChange={(event) => onEdit({ intervalMinutes: event.target.value })}
                style={{ ...DB_SELECT_STYLE, width: 120, cursor: 'text' }}
              />
            </div>
          ) : (
            <div style={{ display: 'flex', flexDirection: 'column', gap: 6 }}>
              <span id={`${id}-time`} style={DB_LABEL_STYLE}>
                执行时间
              </span>
              <div role="group" aria-labelledby={`${id}-time`} style={{ display: 'flex', alignItems: 'center', gap: 6 }}>
                <select
                  aria-label="小时"
                  value={form.hour}
                  onChange={(event) => onEdit({ hour: Number(event.target.value) })}
                  style={DB_SELECT_STYLE}
                >
                  {HOUR_OPTIONS.map((option) => (
                    <option key={option.value} value={option.value}>
                      {option.label}
                    </option>
                  ))}
                </select>
                <span style={{ fontWeight: 600, color: '#64748b' }}>:</span>
                <select
                  aria-label="分钟"
                  value={form.minute}
                  onChange={(event) => onEdit({ minute: Number(event.target.value) })}
                  style={DB_SELECT_STYLE}
                >
                  {/* A stored minute off the 5-minute grid stays selectable. */}
                  {!MINUTE_OPTIONS.some((option) => option.value === form.minute) && (
                    <option value={form.minute}>{String(form.minute).padStart(2, '0')}</option>
                  )}
                  {MINUTE_OPTIONS.map((option) => (
                    <option key={option.value} value={option.value}>
                      {option.label}
                    </option>
                  ))}
                </select>
              </div>
            </div>
          )}
        </div>
      )}

      <div style={{ display: 'flex', alignItems: 'center', justifyContent: 'flex-end', gap: 12 }}>
        {unsaved && (
          <span role="status" style={{ display: 'inline-flex', alignItems: 'center', gap: 6, minWidth: 0, fontSize: 13, color: '#b45309' }}>
            <CircleAlert size={15} style={{ flexShrink: 0 }} />
            {SCHEDULE_UNSAVED_TEXT}
          </span>
        )}
        <SecondaryButton
          onClick={onSave}
          style={saved ? { color: '#15803d', borderColor: '#86efac', background: '#f0fdf4', minWidth: 88 } : { minWidth: 88 }}
        >
          {saved && <Check size={15} />}
          {saved ? '已保存' : '保存'}
        </SecondaryButton>
      </div>
    </section>
  );
}

function DbSwitch({ label, checked, onChange }: { label: string; checked: boolean; onChange: (checked: boolean) => void }) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={checked}
      onClick={() => onChange(!checked)}
      style={{ display: 'inline-flex', alignItems: 'center', gap: 8, flexShrink: 0, cursor: 'pointer', fontSize: 13, fontWeight: 600, color: '#334155' }}
    >
      <span>{label}</span>
      <span
        aria-hidden="true"
        style={{
          position: 'relative',
          width: 40,
          height: 22,
          borderRadius: 999,
          background: checked ? '#2563eb' : '#cbd5e1',
          transition: 'background 0.15s',
        }}
      >
        <span
          style={{
            position: 'absolute',
            top: 2,
            left: checked ? 20 : 2,
            width: 18,
            height: 18,
            borderRadius: '50%',
            background: '#ffffff',
            boxShadow: '0 1px 3px rgba(15, 23, 42, 0.25)',
            transition: 'left 0.15s',
          }}
        />
      </span>
    </button>
  );
}
