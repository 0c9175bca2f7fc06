import { useCallback, useEffect, useRef, useState } from 'react';
import { captchaPrefix, captchaScriptUrl } from '../lib/config';

interface CaptchaOptions {
  SceneId: string;
  prefix: string;
  mode: 'popup';
  captchaVerifyCallback: (captchaVerifyParam: string) => unknown;
  onBizResultCallback: (result: unknown) => void;
  getInstance: (instance: unknown) => void;
}

declare global {
  interface Window {
    initAliyunCaptcha?: (options: CaptchaOptions) => void;
  }
}

const POLL_INTERVAL_MS = 50;
const INIT_WAIT_MS = 8000;

let pendingLoad: Promise<void> | null = null;

function hasInit(): boolean {
  return typeof window.initAliyunCaptcha === 'function';
}

function findSdkScript(): HTMLScriptElement | undefined {
  return Array.from(document.getElementsByTagName('script')).find(
    (script) => script.getAttribute('src') === captchaScriptUrl,
  );
}

// Loads the captcha SDK once for the whole page. A failed or timed-out load is forgotten, so the
// next call starts afresh.
export function loadCaptchaSdk(): Promise<void> {
  if (hasInit()) return Promise.resolve();
  if (pendingLoad) return pendingLoad;

  const load = new Promise<void>((resolve, reject) => {
    const fail = (message: string) => {
      if (pendingLoad === load) pendingLoad = null;
      reject(new Error(message));
    };

    // The script may run before it defines the init function; look for it for a while.
    const waitForInit = () => {
      if (hasInit()) {
        resolve();
        return;
      }
      const poll = window.setInterval(() => {
        if (!hasInit()) return;
        window.clearInterval(poll);
        window.clearTimeout(giveUp);
        resolve();
      }, POLL_INTERVAL_MS);
      const giveUp = window.setTimeout(() => {
        window.clearInterval(poll);
        if (hasInit()) resolve();
        else fail('验证码SDK加载超时');
      }, INIT_WAIT_MS);
    };

    const existing = findSdkScript();
    if (existing) {
      waitForInit();
      return;
    }
    const script = document.createElement('script');
    script.src = captchaScriptUrl;
    script.async = true;
    script.onload = waitForInit;
    script.onerror = () => {
      // A dead element would otherwise be found again and waited on by the next attempt.
      script.remove();
      fail('验证码SDK加载失败');
    };
    document.head.appendChild(script);
  });

  pendingLoad = load;
  return load;
}

// The user gave up the captcha from the page (the popup has no cancel callback of its own).
export class CaptchaCancelled extends Error {
  constructor() {
    super('验证已取消');
    this.name = 'CaptchaCancelled';
  }
}

export function useCaptcha() {
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState<string | null>(null);
  // Each showCaptcha call is one attempt; answers of an abandoned attempt are ignored.
  const attempt = useRef(0);
  const abandon = useRef<(() => void) | null>(null);

  useEffect(() => {
    loadCaptchaSdk().catch(() => undefined);
  }, []);

  useEffect(
    () => () => {
      attempt.current += 1;
      abandon.current = null;
    },
    [],
  );

  const showCaptcha = useCallback(async (sceneId: string): Promise<string> => {
    abandon.current?.();
    const own = ++attempt.current;
    const current = () => attempt.current === own;
    setLoading(true);
    setError(null);
    try {
      const cancelled = new Promise<never>((_, reject) => {
        abandon.current = () => reject(new CaptchaCancelled());
      });
      await Promise.race([loadCaptchaSdk(), cancelled]);
      const init = window.initAliyunCaptcha;
      if (typeof init !== 'function') throw new Error('验证码SDK未加载');
      const solved = new Promise<string>((resolve) => {
        init({
          SceneId: sceneId,
          prefix: captchaPrefix,
          mode: 'popup',
          captchaVerifyCallback: (captchaVerifyParam: string) => {
            if (current()) {
              setLoading(false);
              resolve(captchaVerifyParam);
            }
            // The service checks the parameter when the code is requested; this answer only
            // lets the popup close.
            return { captchaResult: true, bizResult: true };
          },
          onBizResultCallback: (result: unknown) => console.log('验证结果:', result),
          getInstance: (instance: unknown) => console.log('验证码实例:', instance),
        });
      });
      const param = await Promise.race([solved, cancelled]);
      if (current()) abandon.current = null;
      return param;
    } catch (failure) {
      if (failure instanceof CaptchaCancelled) throw failure;
      const message = failure instanceof Error && failure.message ? failure.message : '验证码加载失败';
      if (current()) {
        abandon.current = null;
        setLoading(false);
        setError(message);
      }
      throw new Error(message);
    }
  }, []);

  // Ends a pending captcha: its showCaptcha rejects with CaptchaCancelled.
  const cancelCaptcha = useCallback(() => {
    const pending = abandon.current;
    if (!pending) return;
    abandon.current = null;
    attempt.current += 1;
    setLoading(false);
    pending();
  }, []);

  return { showCaptcha, loading, error, cancelCaptcha };
}
