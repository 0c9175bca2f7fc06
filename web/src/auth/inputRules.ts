// What the login, registration and second-factor forms accept while the user types.

export const PHONE_LENGTH = 11;
export const CODE_MAX_LENGTH = 6;
export const CODE_MIN_LENGTH = 4;
export const NICKNAME_MAX_LENGTH = 32;
export const COMPANY_MAX_LENGTH = 128;

// Keeps only the digits of a typed or pasted text, at most `max` of them.
export function onlyDigits(text: string, max: number): string {
  return text.replace(/\D/g, '').slice(0, max);
}

export function phoneInput(text: string): string {
  return onlyDigits(text, PHONE_LENGTH);
}

export function codeInput(text: string): string {
  return onlyDigits(text, CODE_MAX_LENGTH);
}

// Cuts by characters, not UTF-16 units, so a name never ends in half a character.
export function limitLength(text: string, max: number): string {
  const chars = Array.from(text);
  return chars.length > max ? chars.slice(0, max).join('') : text;
}

export function isValidPhone(phone: string): boolean {
  return /^\d{11}$/.test(phone);
}

export function isValidCode(code: string): boolean {
  return /^\d{4,6}$/.test(code);
}

export function resendLabel(countdown: number): string {
  return countdown > 0 ? `${countdown} 秒后重新发送` : '重新发送验证码';
}

// The message of a failure that is an error object, else the caller's fallback text.
export function failureMessage(failure: unknown, fallback: string): string {
  return failure instanceof Error && failure.message ? failure.message : fallback;
}
