import { describe, expect, it } from 'vitest';
import { codeInput, isValidCode, isValidPhone, limitLength, phoneInput, resendLabel } from './inputRules';

describe('typed input', () => {
  it.each([
    ['138-0013 8000', '13800138000'],
    ['+86 138 0013 8000', '86138001380'],
    ['1380013800099', '13800138000'],
    ['abc', ''],
  ])('phone %j keeps %j', (typed, kept) => {
    expect(phoneInput(typed)).toBe(kept);
  });

  it.each([
    ['12 34', '1234'],
    ['1234567', '123456'],
    ['a1b2c3', '123'],
  ])('code %j keeps %j', (typed, kept) => {
    expect(codeInput(typed)).toBe(kept);
  });

  it('cuts names by characters, never inside a surrogate pair', () => {
    expect(limitLength('ab😀cd', 3)).toBe('ab😀');
    expect(limitLength('短名', 32)).toBe('短名');
  });
});

describe('validity', () => {
  it.each([
    ['13800138000', true],
    ['1380013800', false],
    ['', false],
  ])('phone %j is valid: %s', (phone, valid) => {
    expect(isValidPhone(phone)).toBe(valid);
  });

  it.each([
    ['123', false],
    ['1234', true],
    ['123456', true],
    ['1234567', false],
  ])('code %j is valid: %s', (code, valid) => {
    expect(isValidCode(code)).toBe(valid);
  });
});

describe('resendLabel', () => {
  it.each([
    [60, '60 秒后重新发送'],
    [1, '1 秒后重新发送'],
    [0, '重新发送验证码'],
  ])('%i seconds left reads %j', (seconds, label) => {
    expect(resendLabel(seconds)).toBe(label);
  });
});
