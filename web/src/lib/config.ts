import { shellSettings } from '../desktop/framework';

// A shell setting or build variable that is set but empty counts as unset.
function firstSet(...values: (string | undefined)[]): string | undefined {
  return values.find((value) => typeof value === 'string' && value.trim() !== '');
}

const buildOrigin = import.meta.env.VITE_BACKEND_ORIGIN as string | undefined;

// The one backup service the page and the native upload talk to; paths are appended to it.
export const backendOrigin: string = (
  firstSet(shellSettings.backendOrigin, buildOrigin) ?? 'https://api.veltrin.com'
).replace(/\/+$/, '');

export const captchaScriptUrl: string =
  (firstSet(shellSettings.captchaOrigin) ?? 'https://o.alicdn.com').replace(/\/+$/, '') +
  '/sd/smartCaptcha/0.0.4/index.js';

export const captchaSceneId: string = firstSet(shellSettings.captchaSceneId) ?? 'vltr0001';

export const captchaPrefix = 'Veltrin';

export const CLIENT_VERSION = '0.1.43';
