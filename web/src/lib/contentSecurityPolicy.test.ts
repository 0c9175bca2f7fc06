import { describe, expect, it } from 'vitest';
import { connectSources, policiesAdmitConnection } from './contentSecurityPolicy';

const SELF = 'app://veltrin';

describe('connectSources', () => {
  it.each([
    ["default-src 'self'; connect-src 'self' https://a.cn", ["'self'", 'https://a.cn']],
    ["default-src 'self' https://b.cn; img-src data:", ["'self'", 'https://b.cn']],
    ['img-src data:', null],
    ['connect-src https://a.cn; connect-src https:', ['https://a.cn']],
  ])('%s', (policy, sources) => {
    expect(connectSources(policy)).toEqual(sources);
  });
});

describe('policiesAdmitConnection', () => {
  it.each([
    ["connect-src 'self'", 'https://a.cn/x', false],
    ["connect-src 'self'", 'app://veltrin/api', true],
    ['connect-src https://a.cn', 'https://a.cn/hook', true],
    ['connect-src https://a.cn', 'https://A.CN/hook', true],
    ['connect-src https://a.cn', 'https://b.a.cn/hook', false],
    ['connect-src https://a.cn', 'https://a.cn:8443/hook', false],
    ['connect-src https://a.cn:8443', 'https://a.cn:8443/hook', true],
    ['connect-src https://a.cn:*', 'https://a.cn:8443/hook', true],
    ['connect-src https://*.a.cn', 'https://hooks.a.cn/x', true],
    ['connect-src https://*.a.cn', 'https://a.cn/x', false],
    ['connect-src https://*.a.cn', 'https://evil-a.cn/x', false],
    ['connect-src http://a.cn:3000', 'https://a.cn:3000/x', true],
    ['connect-src http://a.cn', 'https://a.cn/x', true],
    ['connect-src https://a.cn', 'http://a.cn/x', false],
    ['connect-src https:', 'https://anything.example/x', true],
    ['connect-src https:', 'http://anything.example/x', false],
    ['connect-src *', 'https://anything.example/x', true],
    ["connect-src 'none'", 'https://a.cn/x', false],
    ['connect-src https://a.cn/hooks/', 'https://a.cn/hooks/1', true],
    ['connect-src https://a.cn/hooks/', 'https://a.cn/other', false],
    ['connect-src https://a.cn/hooks', 'https://a.cn/hooks/1', false],
    ['connect-src a.cn', 'https://a.cn/x', false],
    ['img-src data:', 'https://a.cn/x', true],
  ])('%s admits %s: %s', (policy, url, admitted) => {
    expect(policiesAdmitConnection([policy], new URL(url), SELF)).toBe(admitted);
  });

  it('needs every policy to admit the address', () => {
    const url = new URL('https://a.cn/x');
    expect(policiesAdmitConnection(['connect-src https:', 'connect-src https://a.cn'], url, SELF)).toBe(true);
    expect(policiesAdmitConnection(['connect-src https:', "connect-src 'self'"], url, SELF)).toBe(false);
    expect(policiesAdmitConnection([], url, SELF)).toBe(true);
  });
});
