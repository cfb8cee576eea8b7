// Time limits on what the page waits for: a wait that runs out counts as the failure of the step
// that waited, so that no flow waits for good on an answer that does not come.

// The longest the page waits for one of the native side's local steps (the clipboard, the web
// views, the key-value store), which answer at once unless something is stuck.
export const LOCAL_STEP_LIMIT_MS = 10_000;

export class TimeoutError extends Error {
  constructor(message: string) {
    super(message);
    this.name = 'TimeoutError';
  }
}

// The value of `promise`, or `late()` when it has not settled within `ms`.
export function withinLimit<T>(promise: Promise<T>, ms: number, late: () => T | Promise<T>): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    const timer = setTimeout(() => resolve(late()), ms);
    promise.then(
      (value) => {
        clearTimeout(timer);
        resolve(value);
      },
      (error: unknown) => {
        clearTimeout(timer);
        reject(error);
      },
    );
  });
}

// `promise`, or a TimeoutError naming `what` when it has not settled within `ms`.
export const failingAfter = <T>(promise: Promise<T>, ms: number, what: string): Promise<T> =>
  withinLimit(promise, ms, () => Promise.reject(new TimeoutError(`No answer to ${what} within ${ms / 1000} s`)));
