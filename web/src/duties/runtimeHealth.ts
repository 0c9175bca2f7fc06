// The native side lists the tasks it still runs; a task missing there has ended, whether or not
// its completion reached the page.
import { asPayloadRecord, payloadText } from '../lib/payload';

export type NativeInvoke = <T = unknown>(command: string, args?: Record<string, unknown>) => Promise<T>;

// False when the health cannot be read: a run is never given up on a guess.
export async function nativeTaskEnded(invoke: NativeInvoke, taskId: string): Promise<boolean> {
  let health: unknown;
  try {
    health = await invoke('get_runtime_health', {});
  } catch {
    return false;
  }
  const tasks = asPayloadRecord(health)?.tasks;
  if (!Array.isArray(tasks)) return false;
  return !tasks.some((task) => payloadText(asPayloadRecord(task), 'id') === taskId);
}
