import { Trash2 } from 'lucide-react';
import { SecondaryButton } from '../../ui/Button';
import { IconBadge } from '../../ui/IconBadge';
import { ModalFrame } from '../../ui/ModalFrame';

export function ConfirmDeleteDialog({ name, onConfirm, onCancel }: { name: string; onConfirm: () => void; onCancel: () => void }) {
  return (
    <ModalFrame width={400} labelledBy="download-delete-title" onBackdrop={onCancel} panelStyle={{ padding: 22 }}>
      <div style={{ display: 'flex', alignItems: 'center', gap: 10 }}>
        <IconBadge size={34} radius={10} color="#dc2626" background="#fef2f2">
          <Trash2 size={18} />
        </IconBadge>
        <h2 id="download-delete-title" style={{ fontSize: 16, fontWeight: 700, color: '#0f172a' }}>
          删除云端备份
        </h2>
      </div>
      <p style={{ marginTop: 12, fontSize: 13, lineHeight: 1.6, color: '#475569', wordBreak: 'break-all' }}>
        {`确定删除云端备份“${name}”吗？删除后无法恢复。`}
      </p>
      <div style={{ marginTop: 18, display: 'flex', justifyContent: 'flex-end', gap: 10 }}>
        <SecondaryButton onClick={onCancel}>取消</SecondaryButton>
        <SecondaryButton onClick={onConfirm} style={{ border: '1px solid #dc2626', background: '#dc2626', color: '#ffffff' }}>
          删除
        </SecondaryButton>
      </div>
    </ModalFrame>
  );
}
