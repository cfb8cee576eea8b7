import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { commandsOf, freshFake, settle } from '../../tests/fake';
import { LockdownError, lockdownErrorText, startLockdown, stopLockdown } from './lockdown';

const START = { orgId: 7, studentId: 42, lockdown: true, clipboard: false };
const RUN_ALL = 'plugin:lockdown-lite|run_all';
const STOP_ALL = 'plugin:lockdown-lite|stop_all';

const notifyError = { Notify: { operation_id: 3, status: { Error: 'Display capture failed' } } };
const runOperation = { RunOperation: { id: '3', definitionName: 'display', name: 'Capture displays' } };
const actionRequired = {
  Notify: { operation_id: 4, status: { ActionRequired: { ManualProcessKillingRequired: 'Zoom' } } },
};

describe('lockdownErrorText', () => {
  it.each([
    ['a failed operation', notifyError, 'Display capture failed'],
    ['a failed start signal', runOperation, 'The lockdown could not be started (operation Capture displays)'],
    ['an operation that needs the user', actionRequired, 'Manual process killing required for processes: Zoom'],
    [
      'a user action code',
      { Notify: { operation_id: 1, status: { ActionRequired: { OperationRequiresUserAction: -5 } } } },
      'Operation -5 requires user action',
    ],
    ['an unknown shape', { Abort: 'gone' }, '{"Abort":"gone"}'],
    ['no payload', null, 'null'],
  ])('reads %s', (_, payload, text) => {
    expect(lockdownErrorText(payload)).toBe(text);
  });
});

describe('startLockdown', () => {
  let fake: ReturnType<typeof freshFake>;
  beforeEach(() => {
    fake = freshFake({ held: [RUN_ALL] });
  });
  afterEach(() => vi.useRealTimers());

  it('subscribes before the command and settles on lockdown_started', async () => {
    let done = false;
    const start = startLockdown(START).then(() => (done = true));
    await settle();
    expect(commandsOf(fake)).toEqual([
      'listen lockdown_started',
      'listen critical_lockdown_error',
      'listen action_required_error',
      RUN_ALL,
    ]);
    expect(fake.calls[3].args).toEqual(START);
    fake.emit('lockdown_started', null); // while the command still runs
    fake.release(RUN_ALL);
    await start;
    expect(done).toBe(true);
    await settle();
    // The subscriptions that did not fire are ended; the one that fired ended itself.
    expect(fake.listening()).toEqual([]);
  });

  it.each([
    ['critical_lockdown_error', notifyError, 'Display capture failed'],
    ['critical_lockdown_error', runOperation, 'The lockdown could not be started (operation Capture displays)'],
    ['action_required_error', actionRequired, 'Manual process killing required for processes: Zoom'],
  ])('fails on %s with %j', async (event, payload, message) => {
    const start = startLockdown(START);
    fake.release(RUN_ALL);
    await settle();
    expect(fake.emit(event, payload)).toBe(1);
    await expect(start).rejects.toThrow(new LockdownError(message));
    await settle();
    expect(fake.listening()).toEqual([]);
  });

  it('fails when the command fails, wrapping its text', async () => {
    const start = startLockdown(START);
    await settle();
    fake.release(RUN_ALL, { err: 'Command plugin:lockdown-lite|run_all not allowed by ACL' });
    const error = await start.catch((e: unknown) => e);
    expect(error).toBeInstanceOf(LockdownError);
    expect((error as Error).message).toBe('Command plugin:lockdown-lite|run_all not allowed by ACL');
    await settle();
    expect(fake.listening()).toEqual([]);
  });

  it('fails when no outcome arrives within the time limit', async () => {
    vi.useFakeTimers();
    const start = startLockdown(START, 5_000);
    const failed = expect(start).rejects.toThrow('No answer to the lockdown start within 5 s');
    fake.release(RUN_ALL);
    await vi.advanceTimersByTimeAsync(4_999);
    expect(fake.listening()).toHaveLength(3);
    await vi.advanceTimersByTimeAsync(1);
    await failed;
  });
});

describe('stopLockdown', () => {
  afterEach(() => vi.useRealTimers());

  it('settles on lockdown_stopped that comes within its limit', async () => {
    vi.useFakeTimers();
    const fake = freshFake();
    let done = false;
    const stop = stopLockdown({ lockdown: true, clipboard: true }).then(() => (done = true));
    await vi.advanceTimersByTimeAsync(59_999);
    expect(commandsOf(fake)).toEqual(['listen lockdown_stopped', 'listen critical_lockdown_error', STOP_ALL]);
    expect(done).toBe(false);
    fake.emit('lockdown_stopped', null);
    await stop;
  });

  it.each([
    ['stop_all answers nothing', [STOP_ALL]],
    ['lockdown_stopped never comes', []],
  ])('fails at its limit when %s, and listens no longer', async (_, held) => {
    vi.useFakeTimers();
    const fake = freshFake({ held });
    let failure: unknown = null;
    stopLockdown({ lockdown: true, clipboard: true }).catch((error: unknown) => (failure = error));
    await vi.advanceTimersByTimeAsync(59_999);
    expect(failure).toBeNull();
    expect(fake.listening()).toHaveLength(2);
    await vi.advanceTimersByTimeAsync(1);
    expect(String(failure)).toBe('TimeoutError: No answer to the lockdown stop within 60 s');
    expect(fake.listening()).toEqual([]);
  });

  it('fails with the native error text', async () => {
    freshFake({ answers: { [STOP_ALL]: { err: 'No operations to stop found' } } });
    await expect(stopLockdown({ lockdown: true, clipboard: true })).rejects.toThrow('No operations to stop found');
  });
});
