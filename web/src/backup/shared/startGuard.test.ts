import { describe, expect, it, vi } from 'vitest';
import { StartGuard } from './startGuard';
import { deferred } from '../../test/scheduledRunnerFakes';

describe('StartGuard', () => {
  it('runs no second start while one is under way, and tells when it is taken and let go', async () => {
    const changed = vi.fn();
    const guard = new StartGuard(changed);
    const gate = deferred<string>();
    const second = vi.fn(async () => 'second');
    const first = guard.run(() => gate.promise, 'idle');
    expect(guard.isHeld()).toBe(true);
    await expect(guard.run(second, 'idle')).resolves.toBe('idle');
    expect(second).not.toHaveBeenCalled();
    gate.resolve('first');
    await expect(first).resolves.toBe('first');
    expect(guard.isHeld()).toBe(false);
    expect(changed).toHaveBeenCalledTimes(2);
    await expect(guard.run(second, 'idle')).resolves.toBe('second');
  });

  it('is let go when the start fails', async () => {
    const guard = new StartGuard(() => undefined);
    await expect(guard.run(() => Promise.reject(new Error('拒绝')), null)).rejects.toThrow('拒绝');
    expect(guard.isHeld()).toBe(false);
  });
});
