import { describe, expect, it } from 'vitest';
import { ApiError } from '../api/client';
import { isFrequencyRefusal } from './challengeRefusal';

describe('isFrequencyRefusal', () => {
  it.each([
    ['a 429 reply, whatever its text', new ApiError('请求失败', 429), true],
    ['a message about frequency', new ApiError('发送过于频繁', 400), true],
    ['a message asking to wait', new Error('请稍后再试'), true],
    ['an English message, any case', new Error('Too Many requests'), true],
    ['another refusal', new ApiError('验证码错误', 400), false],
    ['a network failure', new TypeError('Failed to fetch'), false],
  ])('%s: %s', (_, failure, expected) => {
    expect(isFrequencyRefusal(failure, failure.message)).toBe(expected);
  });
});
