// Whether the service offers a newer client: one checker per component that shows it, each with
// its own schedule (3 s after mounting, then every two hours) and its own dismissal.
import { errorText } from '../api/client';
import { app, type UpdateInfo } from '../api/operations';
import { CLIENT_VERSION } from '../lib/config';
import { resolveClientVersion } from './clientVersion';
import { safeDownloadLink } from './externalLink';
import { isNewerVersion } from './versions';

export type UpdateStatus = 'idle' | 'checking' | 'available' | 'up-to-date' | 'error';

export interface UpdateOffer {
  version: string;
  // Always an https link.
  downloadUrl: string;
  notes: string;
  mandatory: boolean;
}

export interface UpdateCheckState {
  updateAvailable: UpdateOffer | null;
  checking: boolean;
  status: UpdateStatus;
  error: string;
  currentVersion: string;
}

export interface UpdateCheckDeps {
  fetchOffer(): Promise<UpdateInfo | undefined | null>;
  resolveClientVersion(): Promise<string>;
}

export const FIRST_CHECK_DELAY_MS = 3_000;
export const CHECK_INTERVAL_MS = 7_200_000;
export const IDLE_AFTER_MS = 3_000;

export const INITIAL_UPDATE_STATE: Readonly<UpdateCheckState> = Object.freeze({
  updateAvailable: null,
  checking: false,
  status: 'idle',
  error: '',
  currentVersion: CLIENT_VERSION,
});

const defaultDeps: UpdateCheckDeps = {
  fetchOffer: () => app.checkUpdate(),
  resolveClientVersion: () => resolveClientVersion(),
};

// An offer the page can act on: a newer version with an https download link.
export function usableOffer(reply: UpdateInfo | undefined | null, currentVersion: string): UpdateOffer | null {
  const version = typeof reply?.version === 'string' ? reply.version : '';
  const downloadUrl = safeDownloadLink(reply?.downloadUrl);
  if (downloadUrl === null || !isNewerVersion(version, currentVersion)) return null;
  return {
    version,
    downloadUrl,
    notes: typeof reply?.notes === 'string' ? reply.notes : '',
    mandatory: reply?.mandatory === true,
  };
}

export class UpdateChecker {
  private readonly deps: UpdateCheckDeps;
  private state: UpdateCheckState = INITIAL_UPDATE_STATE;
  private readonly listeners = new Set<() => void>();
  private running = false;
  // Only the newest check's answer lands.
  private checkNumber = 0;
  private firstTimer: ReturnType<typeof setTimeout> | null = null;
  private repeatTimer: ReturnType<typeof setInterval> | null = null;
  private idleTimer: ReturnType<typeof setTimeout> | null = null;

  constructor(deps: Partial<UpdateCheckDeps> = {}) {
    this.deps = { ...defaultDeps, ...deps };
  }

  getState = (): UpdateCheckState => this.state;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  start(): void {
    if (this.running) return;
    this.running = true;
    this.schedule(FIRST_CHECK_DELAY_MS);
    void this.deps.resolveClientVersion().then((version) => {
      if (!this.running || version === this.state.currentVersion) return;
      this.update({ currentVersion: version });
      // Checks compare against the resolved version from now on.
      this.schedule(FIRST_CHECK_DELAY_MS);
    });
  }

  stop(): void {
    this.running = false;
    this.checkNumber += 1;
    this.clearSchedule();
    this.clearIdle();
    if (this.state.checking) this.update({ checking: false, status: 'idle' });
  }

  checkNow = async (): Promise<void> => {
    const own = ++this.checkNumber;
    this.clearIdle();
    this.update({ checking: true, status: 'checking', error: '' });
    try {
      const offer = usableOffer(await this.deps.fetchOffer(), this.state.currentVersion);
      if (own !== this.checkNumber) return;
      if (offer) {
        this.update({ updateAvailable: offer, status: 'available', checking: false });
      } else {
        this.update({ updateAvailable: null, status: 'up-to-date', checking: false });
        this.idleTimer = setTimeout(() => {
          this.idleTimer = null;
          this.update({ status: 'idle' });
        }, IDLE_AFTER_MS);
      }
    } catch (failure) {
      if (own !== this.checkNumber) return;
      // An offer already shown stays.
      this.update({ error: errorText(failure), status: 'error', checking: false });
    }
  };

  // A mandatory offer cannot be put aside. Otherwise it is gone until the next scheduled check,
  // which keeps its time so a newer or mandatory offer is not noticed any later.
  dismiss = (): void => {
    if (this.state.updateAvailable?.mandatory) return;
    this.update({ updateAvailable: null, status: 'idle' });
  };

  private schedule(firstDelay: number): void {
    this.clearSchedule();
    this.firstTimer = setTimeout(() => {
      this.firstTimer = null;
      void this.checkNow();
      this.repeatTimer = setInterval(() => void this.checkNow(), CHECK_INTERVAL_MS);
    }, firstDelay);
  }

  private clearSchedule(): void {
    if (this.firstTimer !== null) clearTimeout(this.firstTimer);
    if (this.repeatTimer !== null) clearInterval(this.repeatTimer);
    this.firstTimer = null;
    this.repeatTimer = null;
  }

  private clearIdle(): void {
    if (this.idleTimer !== null) clearTimeout(this.idleTimer);
    this.idleTimer = null;
  }

  private update(patch: Partial<UpdateCheckState>): void {
    this.state = { ...this.state, ...patch };
    for (const listener of [...this.listeners]) listener();
  }
}
