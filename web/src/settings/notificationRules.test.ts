import { describe, expect, it } from 'vitest';
import { normalizeNotificationConfig } from './notificationConfig';
import { joinList, notificationConfigProblem, parseList, recipientsProblem, thresholdFromText } from './notificationRules';

describe('parseList', () => {
  it.each([
    ['', []],
    ['a@b.cn', ['a@b.cn']],
    [' a@b.cn ,, c@d.cn ', ['a@b.cn', 'c@d.cn']],
    ['a@b.cn，c@d.cn', ['a@b.cn', 'c@d.cn']],
    [' , ,', []],
  ])('%j', (text, list) => {
    expect(parseList(text)).toEqual(list);
  });

  it('shows a list joined by ", "', () => {
    expect(joinList(parseList('a@b.cn,,c@d.cn'))).toBe('a@b.cn, c@d.cn');
  });
});

describe('recipientsProblem', () => {
  const five = ['a1@x.cn', 'a2@x.cn', 'a3@x.cn', 'a4@x.cn', 'a5@x.cn'];
  it.each([
    ['none', [], null],
    ['five good ones', five, null],
    ['six', [...five, 'a6@x.cn'], '最多填写 5 个收件人邮箱'],
    ['a plus tag and subdomain', ['ops+backup@mail.example.com.cn'], null],
    ['no at sign', ['ops.example.com'], '邮箱地址格式不正确：ops.example.com'],
    ['no dot in the domain', ['ops@localhost'], '邮箱地址格式不正确：ops@localhost'],
    ['a blank inside', ['o ps@x.cn'], '邮箱地址格式不正确：o ps@x.cn'],
    ['two at signs', ['a@b@x.cn'], '邮箱地址格式不正确：a@b@x.cn'],
    ['the first bad one is named', ['a@x.cn', 'bad', 'worse'], '邮箱地址格式不正确：bad'],
  ])('%s', (_name, list, problem) => {
    expect(recipientsProblem(list)).toBe(problem);
  });
});

describe('thresholdFromText', () => {
  it.each([
    ['3', 3],
    ['0', 1],
    ['', 1],
    ['abc', 1],
    ['2.9', 2],
    ['-2', -2],
    ['12 次', 12],
  ])('%j gives %d', (text, value) => {
    expect(thresholdFromText(text)).toBe(value);
  });
});

describe('notificationConfigProblem', () => {
  const admitAll = () => true;
  it.each([
    ['the defaults', {}, null],
    ['e-mail on without recipients', { emailEnabled: true }, null],
    ['bad addresses of a switched-off channel', { emailRecipients: ['bad'] }, null],
    ['bad addresses of e-mail on', { emailEnabled: true, emailRecipients: ['bad'] }, '邮箱地址格式不正确：bad'],
    ['webhook on without an address', { webhookEnabled: true, webhookUrl: '  ' }, null],
    ['plain http webhook', { webhookEnabled: true, webhookUrl: 'http://hook.example.com/x' }, 'Webhook URL 必须以 https:// 开头'],
    ['a webhook of a switched-off channel', { webhookUrl: 'http://x' }, null],
    ['an https webhook', { webhookEnabled: true, webhookUrl: 'https://hook.example.com/x' }, null],
  ])('%s', (_name, changes, problem) => {
    expect(notificationConfigProblem(normalizeNotificationConfig(changes), admitAll)).toBe(problem);
  });
});
