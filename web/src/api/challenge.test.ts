import { beforeEach, describe, expect, it, vi } from 'vitest';
import { clearChallengeSession, getChallengeToken, saveChallengeSession } from './challenge';

const KEY = 'delete-challenge-session';
const NOON = Date.UTC(2024, 4, 1, 12, 0, 0);

function stored(): Record<string, unknown> | null {
  const text = sessionStorage.getItem(KEY);
  return text === null ? null : (JSON.parse(text) as Record<string, unknown>);
}

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['Date'] });
  vi.setSystemTime(NOON);
  localStorage.setItem('token', 'session-a');
});

describe('challenge session', () => {
  it('is valid until just before its expiry and removed from then on', () => {
    saveChallengeSession('ct', 300);
    expect(stored()).toEqual({ authToken: 'session-a', challengeToken: 'ct', verifiedAt: NOON, expiresAt: NOON + 300_000 });
    vi.setSystemTime(NOON + 299_999);
    expect(getChallengeToken()).toBe('ct');
    vi.setSystemTime(NOON + 300_000);
    expect(getChallengeToken()).toBeNull();
    expect(stored()).toBeNull();
  });

  it.each([
    [undefined, 300_000],
    [60, 60_000],
    [0, 1000],
    [null, 1000],
    [-5, 1000],
    [0.5, 1000],
    [Number.NaN, 1000],
  ])('expiresIn %j lasts %d ms', (expiresIn, lifetime) => {
    saveChallengeSession('ct', expiresIn);
    const record = stored();
    expect(Number(record?.expiresAt) - Number(record?.verifiedAt)).toBe(lifetime);
  });

  it.each([
    ['no session token', () => localStorage.removeItem('token'), 'ct'],
    ['an empty challenge token', () => undefined, ''],
  ])('writes nothing with %s', (_case, arrange, challengeToken) => {
    arrange();
    saveChallengeSession(challengeToken, 300);
    expect(stored()).toBeNull();
  });

  it('without expiresAt lasts 300 s from verifiedAt', () => {
    sessionStorage.setItem(KEY, JSON.stringify({ authToken: 'session-a', challengeToken: 'ct', verifiedAt: NOON }));
    vi.setSystemTime(NOON + 299_999);
    expect(getChallengeToken()).toBe('ct');
    vi.setSystemTime(NOON + 300_000);
    expect(getChallengeToken()).toBeNull();
  });

  it.each([
    ['obtained under another session token', () => localStorage.setItem('token', 'session-b'), JSON.stringify({ authToken: 'session-a', challengeToken: 'ct', verifiedAt: NOON, expiresAt: NOON + 300_000 })],
    ['read without a session token', () => localStorage.removeItem('token'), JSON.stringify({ authToken: 'session-a', challengeToken: 'ct', verifiedAt: NOON, expiresAt: NOON + 300_000 })],
    ['damaged', () => undefined, '{not json'],
    ['JSON null', () => undefined, 'null'],
    ['without a challenge token', () => undefined, JSON.stringify({ authToken: 'session-a', challengeToken: '', verifiedAt: NOON, expiresAt: NOON + 300_000 })],
    ['without any time', () => undefined, JSON.stringify({ authToken: 'session-a', challengeToken: 'ct' })],
    ['with a text as expiry', () => undefined, JSON.stringify({ authToken: 'session-a', challengeToken: 'ct', expiresAt: 'later' })],
  ])('a record %s is none and removed', (_case, arrange, record) => {
    sessionStorage.setItem(KEY, record);
    arrange();
    expect(getChallengeToken()).toBeNull();
    expect(sessionStorage.getItem(KEY)).toBeNull();
  });

  it('is none without a record, and cleared on demand', () => {
    expect(getChallengeToken()).toBeNull();
    saveChallengeSession('ct');
    clearChallengeSession();
    expect(getChallengeToken()).toBeNull();
  });
});
