export const LOCAL_TIMEOUT_MS = 8_000;
export const LOCAL_TIMEOUT_MESSAGE = '本机服务响应超时';

// The call's own outcome, or a refusal when the native side has not answered in time.
export function withLocalTimeout<T>(call: Promise<T>, ms: number = LOCAL_TIMEOUT_MS): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(LOCAL_TIMEOUT_MESSAGE)), ms);
    call.then(
      (value) => {
        clearTimeout(timer);
        resolve(value);
      },
      (failure: unknown) => {
        clearTimeout(timer);
        reject(failure);
      },
    );
  });
}
