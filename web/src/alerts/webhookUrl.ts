// Which webhook addresses the page can really deliver to.
import { pageAdmitsConnection } from '../lib/contentSecurityPolicy';

export type ConnectionCheck = (url: URL) => boolean;

// Why the address cannot be used, or null when it can. The failure text may be sent to it, so
// it must go over TLS; fetch refuses addresses with credentials; and a request the page's
// security policy blocks would fail silently at every alert.
export function webhookUrlProblem(text: string, admits: ConnectionCheck = pageAdmitsConnection): string | null {
  let url: URL;
  try {
    url = new URL(text.trim());
  } catch {
    return 'Webhook URL 格式不正确';
  }
  if (url.protocol !== 'https:') return 'Webhook URL 必须以 https:// 开头';
  if (url.username !== '' || url.password !== '') return 'Webhook URL 不能包含用户名或密码';
  if (!admits(url)) return `应用的安全策略不允许连接 ${url.host}，该 Webhook 无法送达`;
  return null;
}
