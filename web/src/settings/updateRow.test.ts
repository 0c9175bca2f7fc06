import { describe, expect, it } from 'vitest';
import { INITIAL_UPDATE_STATE, type UpdateCheckState, type UpdateOffer } from '../update/updateCheck';
import { updateRowView } from './updateRow';

const offer: UpdateOffer = { version: '0.2.0', downloadUrl: 'https://example.com/v.exe', notes: '', mandatory: false };

describe('updateRowView', () => {
  it.each<[string, Partial<UpdateCheckState>, string, string, string | undefined, string, string]>([
    ['idle', {}, '检查更新', '当前版本 v0.1.43', undefined, '#2563eb', 'refresh'],
    ['checking', { status: 'checking', checking: true }, '正在检查...', '当前版本 v0.1.43', undefined, '#2563eb', 'refresh'],
    ['offer', { status: 'available', updateAvailable: offer }, '检查更新', '新版本 v0.2.0 可用', '有更新', '#2563eb', 'refresh'],
    ['up to date', { status: 'up-to-date' }, '已是最新版本', '无需更新，当前已是最新', '最新', '#16a34a', 'check'],
    ['error', { status: 'error', error: '网络错误' }, '检查失败', '请检查网络连接后重试', undefined, '#ef4444', 'warning'],
    ['error keeping an offer', { status: 'error', updateAvailable: offer }, '检查失败', '新版本 v0.2.0 可用', '有更新', '#ef4444', 'warning'],
  ])('%s', (_name, state, title, description, badge, color, icon) => {
    expect(updateRowView({ ...INITIAL_UPDATE_STATE, ...state })).toEqual({ title, description, badge, color, icon });
  });
});
