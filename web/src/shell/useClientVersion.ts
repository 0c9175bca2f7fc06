import { useEffect, useState } from 'react';
import { getVersion, isDesktopShell } from '../desktop/framework';
import { CLIENT_VERSION } from '../lib/config';

// The running program's version; the page's own version outside the shell or when the shell
// cannot tell.
export function useClientVersion(): string {
  const [version, setVersion] = useState(CLIENT_VERSION);
  useEffect(() => {
    if (!isDesktopShell) return;
    let live = true;
    getVersion()
      .then((value) => {
        if (live && typeof value === 'string' && value.trim() !== '') setVersion(value.trim());
      })
      .catch(() => undefined);
    return () => {
      live = false;
    };
  }, []);
  return version;
}
