import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { freshFake } from '../../tests/fake';
import { NATIVE_COMMANDS } from '../native/commands';
import { createStore, type RootState } from '../store';
import { handleLockdownError } from './handIn';

// The demo exam on the dashboard: a lockdown error there is only shown and logged.
const DEMO = { examId: '1', studentId: '0', openBook: true, allowExternalPaste: true, isDemoExam: true };

describe('lockdown errors in the log', () => {
  beforeEach(() => void vi.useFakeTimers());
  afterEach(() => void vi.useRealTimers());

  it('are logged ten a minute with their detail cut short, and then counted', async () => {
    const fake = freshFake();
    const store = createStore({ exam: { examDetails: DEMO } } as unknown as Partial<RootState>);
    const lines = () =>
      fake.calls.filter((call) => call.cmd === NATIVE_COMMANDS.LOGGER.SEND_ERROR).map((call) => call.args.msg);
    const detail = 'x'.repeat(100_000);
    for (let n = 0; n < 500; n += 1)
      await store.dispatch(handleLockdownError({ kind: n % 2 ? 'abort' : 'critical', message: detail }, '/'));
    await vi.advanceTimersByTimeAsync(0);
    expect(lines()).toHaveLength(10);
    expect(lines()[0]).toBe(`Error (F) - Critical lockdown error: ${'x'.repeat(1024)}… (100000 characters)`);
    expect(lines()[1]).toBe(`Error (F) - Lockdown abort: ${'x'.repeat(1024)}… (100000 characters)`);

    await vi.advanceTimersByTimeAsync(60_000);
    await store.dispatch(handleLockdownError({ kind: 'critical', message: 'later' }, '/'));
    await vi.advanceTimersByTimeAsync(0);
    expect(lines().slice(10)).toEqual(['Error (F) - Lockdown errors: 491 more, not logged one by one']);
  });
});
