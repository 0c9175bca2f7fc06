import { describe, expect, it, vi } from 'vitest';
import { getListenerHealth, listenersHealthy, setListenerHealth } from './listenerHealth';

describe('setListenerHealth', () => {
  it('sets one flag and announces every call, also one that changes nothing', () => {
    const heard = vi.fn();
    window.addEventListener('backup-listener-health-changed', heard);
    setListenerHealth('files', true);
    setListenerHealth('files', true);
    expect(getListenerHealth()).toMatchObject({ files: true });
    expect(heard).toHaveBeenCalledTimes(2);
    window.removeEventListener('backup-listener-health-changed', heard);
  });

  it('counts the listeners healthy only when both are registered', () => {
    setListenerHealth('files', true);
    setListenerHealth('database', false);
    expect(listenersHealthy()).toBe(false);
    setListenerHealth('database', true);
    expect(listenersHealthy()).toBe(true);
    setListenerHealth('files', false);
    expect(getListenerHealth()).toEqual({ files: false, database: true });
  });
});
