import { useEffect, useState } from 'react';
import { CLIENT_VERSION } from '../lib/config';
import { resolveClientVersion } from '../update/clientVersion';

// The running program's version, never shown lower than the page's own.
export function useClientVersion(): string {
  const [version, setVersion] = useState(CLIENT_VERSION);
  useEffect(() => {
    let live = true;
    void resolveClientVersion().then((value) => {
      if (live) setVersion(value);
    });
    return () => {
      live = false;
    };
  }, []);
  return version;
}
