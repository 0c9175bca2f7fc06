// The page's side of the desktop shell: native commands, native events and the few framework
// operations the window is granted. The shell injects `window.__veltrinShell` before any page
// script runs, so its presence tells synchronously whether the page runs in the desktop shell.

// What the shell tells the page of the outside services (a test build points them at the
// loopback stand-ins).
export interface ShellSettings {
  backendOrigin?: string;
  captchaOrigin?: string;
  captchaSceneId?: string;
}

interface ShellHost {
  settings?: ShellSettings;
  postMessage(text: string): void;
  onmessage: ((text: string) => void) | null;
}

declare global {
  interface Window {
    __veltrinShell?: ShellHost;
  }
}

type Incoming =
  | { kind: 'reply'; id: number; ok: boolean; value: unknown }
  | { kind: 'event'; name: string; payload: unknown };

export type EventHandler<T = unknown> = (payload: T) => void;
export type UnlistenFn = () => void;

const host = window.__veltrinShell;

export const isDesktopShell: boolean = host !== undefined;

export const shellSettings: Readonly<ShellSettings> = Object.freeze({ ...(host?.settings ?? {}) });

const pending = new Map<number, { resolve: (v: unknown) => void; reject: (e: unknown) => void }>();
const listeners = new Map<string, Set<EventHandler>>();
let nextId = 1;

function receive(text: string) {
  let message: Incoming;
  try {
    message = JSON.parse(text) as Incoming;
  } catch {
    return;
  }
  if (message.kind === 'reply') {
    const call = pending.get(message.id);
    if (!call) return;
    pending.delete(message.id);
    if (message.ok) call.resolve(message.value);
    else call.reject(message.value);
  } else if (message.kind === 'event') {
    // A copy, so a handler that removes itself does not disturb this delivery.
    for (const handler of [...(listeners.get(message.name) ?? [])]) {
      try {
        handler(message.payload);
      } catch (e) {
        console.error(`listener of ${message.name} failed`, e);
      }
    }
  }
}

if (host) host.onmessage = receive;

function send(message: Record<string, unknown>): Promise<unknown> {
  if (!host) return Promise.reject(new Error('not running in the desktop shell'));
  const id = nextId++;
  return new Promise((resolve, reject) => {
    pending.set(id, { resolve, reject });
    // The id goes first: the shell answers by it even when it cannot read the rest.
    host.postMessage(JSON.stringify({ id, ...message }));
  });
}

// Calls a native command by name with one JSON object of camelCase arguments. A refusal rejects
// with the command's own failure: a text, or a CommandError object.
export function invoke<T = unknown>(name: string, args: Record<string, unknown> = {}): Promise<T> {
  return send({ kind: 'invoke', name, args }) as Promise<T>;
}

// One of the framework's own operations; the shell refuses every one the window is not granted.
export function frameworkCall<T = unknown>(op: string, args: Record<string, unknown> = {}): Promise<T> {
  return send({ kind: 'framework', op, args }) as Promise<T>;
}

// Listens to a native event; resolves to the function that removes the listener.
export async function listen<T = unknown>(event: string, handler: EventHandler<T>): Promise<UnlistenFn> {
  await frameworkCall('event.listen', { event });
  const own: EventHandler = (payload) => handler(payload as T);
  let set = listeners.get(event);
  if (!set) {
    set = new Set();
    listeners.set(event, set);
  }
  set.add(own);
  return () => {
    const current = listeners.get(event);
    if (!current?.delete(own)) return;
    if (current.size === 0) listeners.delete(event);
    frameworkCall('event.unlisten', { event }).catch(() => undefined);
  };
}

export function getVersion(): Promise<string> {
  return frameworkCall<string>('app.version');
}

// The page's own window, for bringing it forward when something needs the user.
export const currentWindow = {
  show: () => frameworkCall<null>('window.show'),
  unminimize: () => frameworkCall<null>('window.unminimize'),
  setFocus: () => frameworkCall<null>('window.setFocus'),
};

// A system notification; the shell cuts a long body as it cuts a failure's.
export function notifySystem(title: string, body: string): Promise<null> {
  return frameworkCall<null>('notification.notify', { title, body });
}

export interface FolderDialogOptions {
  title?: string;
  defaultPath?: string;
}

// The chosen folder, or null when the user cancelled.
export function openFolderDialog(options: FolderDialogOptions = {}): Promise<string | null> {
  return frameworkCall<string | null>('dialog.open', { directory: true, ...options });
}

// Opens an http, https, mailto or tel address with the system's default handler.
export function openUrl(url: string): Promise<null> {
  return frameworkCall<null>('opener.openUrl', { url });
}
