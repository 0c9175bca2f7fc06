import { describe, expect, it } from 'vitest';
import { webhookUrlProblem } from './webhookUrl';

describe('webhookUrlProblem', () => {
  const onlySlack = (url: URL) => url.host === 'hooks.slack.com';
  it.each([
    ['an admitted https address', 'https://hooks.slack.com/services/T/B/x', null],
    ['surrounding blanks', '  https://hooks.slack.com/services/x  ', null],
    ['not a URL', 'hooks.slack.com/services', 'Webhook URL 格式不正确'],
    ['plain http', 'http://hooks.slack.com/services/x', 'Webhook URL 必须以 https:// 开头'],
    ['another scheme', 'ftp://hooks.slack.com/x', 'Webhook URL 必须以 https:// 开头'],
    ['credentials in the address', 'https://u:p@hooks.slack.com/x', 'Webhook URL 不能包含用户名或密码'],
    ['a host the policy blocks', 'https://oapi.dingtalk.com/robot/send', '应用的安全策略不允许连接 oapi.dingtalk.com，该 Webhook 无法送达'],
  ])('%s', (_name, text, problem) => {
    expect(webhookUrlProblem(text, onlySlack)).toBe(problem);
  });

  it('reads the policy of the page by default', () => {
    const meta = document.createElement('meta');
    meta.httpEquiv = 'Content-Security-Policy';
    meta.content = "default-src 'self'; connect-src 'self' https://api.veltrin.example";
    document.head.append(meta);
    try {
      expect(webhookUrlProblem('https://api.veltrin.example/hook')).toBeNull();
      expect(webhookUrlProblem('https://hooks.slack.com/x')).toMatch(/安全策略不允许连接 hooks\.slack\.com/);
    } finally {
      meta.remove();
    }
  });
});
