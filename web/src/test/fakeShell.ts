// A stand-in for the desktop shell's bridge, installed before any page module loads (a Vitest
// setup file), so the page's real framework module talks to it. Each native command is a handler
// in `nativeCommands`; every call is recorded in `nativeCalls`.
import { afterEach, beforeEach, vi } from 'vitest';

type Args = Record<string, unknown>;
export type CommandHandler = (args: Args) => unknown;

export const IDENTITY = Object.freeze({ installationId: 'a'.repeat(64), devicePublicKey: 'UFVCTElDS0VZ' });
export const SIGNATURE = 'U0lHTkFUVVJF';

export const nativeCalls: { name: string; args: Args }[] = [];
export const nativeCommands = new Map<string, CommandHandler>();

function defaultCommands(): void {
  nativeCommands.clear();
  nativeCommands.set('get_device_identity', () => ({ ...IDENTITY }));
  nativeCommands.set('sign_device_message', () => SIGNATURE);
}

// The messages the page asked the native side to sign, in order.
export function signedMessages(): string[] {
  return nativeCalls.filter((call) => call.name === 'sign_device_message').map((call) => String(call.args.message));
}

export function callsOf(name: string): Args[] {
  return nativeCalls.filter((call) => call.name === name).map((call) => call.args);
}

const host = {
  settings: Object.freeze({}),
  onmessage: null as ((text: string) => void) | null,
  postMessage(text: string) {
    const message = JSON.parse(text) as { kind: string; id: number; name?: string; args?: Args };
    const answer = (ok: boolean, value: unknown) =>
      host.onmessage?.(JSON.stringify({ kind: 'reply', id: message.id, ok, value: value ?? null }));
    if (message.kind !== 'invoke') {
      queueMicrotask(() => answer(true, null));
      return;
    }
    const name = message.name ?? '';
    const args = message.args ?? {};
    nativeCalls.push({ name, args });
    const handler = nativeCommands.get(name);
    Promise.resolve()
      .then(() => (handler ? handler(args) : Promise.reject(`command not found: ${name}`)))
      .then(
        (value) => answer(true, value),
        (failure) => answer(false, failure),
      );
  },
};

window.__veltrinShell = host;

// Loads fresh page modules as an ordinary browser would, without the bridge.
export async function importOutsideShell<T>(load: () => Promise<T>): Promise<T> {
  const saved = window.__veltrinShell;
  delete window.__veltrinShell;
  vi.resetModules();
  try {
    return await load();
  } finally {
    window.__veltrinShell = saved;
  }
}

beforeEach(() => {
  localStorage.clear();
  sessionStorage.clear();
  nativeCalls.length = 0;
  defaultCommands();
});

afterEach(() => {
  vi.useRealTimers();
});
