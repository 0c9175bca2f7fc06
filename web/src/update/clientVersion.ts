import { getVersion, isDesktopShell } from '../desktop/framework';
import { CLIENT_VERSION } from '../lib/config';
import { compareVersions } from './versions';

export interface ClientVersionSource {
  isDesktopShell: boolean;
  getVersion(): Promise<string>;
}

const shellSource: ClientVersionSource = { isDesktopShell, getVersion };

// The version to show and to compare offers against: the framework's, but never lower than the
// page's own, so a stale or broken answer cannot make an older client look current.
export async function resolveClientVersion(source: ClientVersionSource = shellSource): Promise<string> {
  if (!source.isDesktopShell) return CLIENT_VERSION;
  try {
    const version = await source.getVersion();
    if (typeof version !== 'string' || version.trim() === '') return CLIENT_VERSION;
    return compareVersions(version.trim(), CLIENT_VERSION) >= 0 ? version.trim() : CLIENT_VERSION;
  } catch {
    return CLIENT_VERSION;
  }
}
