import { ApiError } from '../api/client';

const FREQUENCY_MESSAGE = /频繁|稍后|frequency|too many/i;

// A refusal for sending too often means a code went out shortly before: the user can enter it.
export function isFrequencyRefusal(failure: unknown, message: string): boolean {
  return (failure instanceof ApiError && failure.status === 429) || FREQUENCY_MESSAGE.test(message);
}
