// A fake of the remote-proctoring service's browser SDK, served to the page as the script the
// proctoring server would send. It defines the global class `Supervisor`, records every call in
// `__FAKE_SUPERVISOR__.calls` and lets the test emit the SDK's events through
// `__FAKE_SUPERVISOR__.emit(event, payload)`.

export type SdkCall = { method: string; args?: unknown };

// What the fake leaves in the page.
declare global {
  var __FAKE_SUPERVISOR__:
    { calls: SdkCall[]; listening(event: string): number; emit(event: string, payload: unknown): void } | undefined;
}

export interface FakeSupervisorOptions {
  // Methods that fail with this message instead of answering.
  fail?: Partial<Record<'init' | 'start', string>>;
}

export function fakeSupervisorScript(options: FakeSupervisorOptions = {}): string {
  return `(() => {
  const fail = ${JSON.stringify(options.fail ?? {})};
  const fake = { calls: [], handlers: {} };
  fake.emit = (event, payload) => (fake.handlers[event] ?? []).forEach((handler) => handler(payload));
  fake.listening = (event) => (fake.handlers[event] ?? []).length;
  window.__FAKE_SUPERVISOR__ = fake;
  const answer = (method, args) => {
    fake.calls.push({ method, args });
    return fail[method] ? Promise.reject(new Error(fail[method])) : Promise.resolve();
  };
  window.Supervisor = class {
    constructor(options) { fake.calls.push({ method: 'new', args: options }); }
    init(options) { return answer('init', options); }
    start() { return answer('start'); }
    stop() { return answer('stop'); }
    on(event, handler) {
      fake.calls.push({ method: 'on', args: event });
      (fake.handlers[event] ??= []).push(handler);
    }
    off(event) {
      fake.calls.push({ method: 'off', args: event });
      delete fake.handlers[event];
    }
  };
})();`;
}
