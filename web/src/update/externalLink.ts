import { isDesktopShell, openUrl } from '../desktop/framework';

export interface LinkOpener {
  isDesktopShell: boolean;
  openUrl(url: string): Promise<unknown>;
  openTab(url: string): void;
}

const pageOpener: LinkOpener = {
  isDesktopShell,
  openUrl,
  openTab: (url) => void window.open(url, '_blank', 'noopener,noreferrer'),
};

// The links the page opens are client downloads: over plain http anyone on the way could swap
// the installer, so only https goes out. The parsed form is what is opened.
export function safeDownloadLink(link: unknown): string | null {
  if (typeof link !== 'string' || !/^https:\/\//i.test(link.trim())) return null;
  try {
    const url = new URL(link.trim());
    return url.protocol === 'https:' && url.hostname !== '' ? url.href : null;
  } catch {
    return null;
  }
}

// Anything else is ignored without a word; a failing opener is not the user's concern either.
export function openExternalLink(link: unknown, opener: LinkOpener = pageOpener): void {
  const url = safeDownloadLink(link);
  if (url === null) return;
  if (opener.isDesktopShell) {
    opener.openUrl(url).catch((failure: unknown) => console.warn('opening link failed', failure));
  } else {
    opener.openTab(url);
  }
}
