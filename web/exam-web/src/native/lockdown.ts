// Starting and stopping the lockdown: the command answers at once, and the outcome arrives later
// as an event. The subscriptions go out before the command so an event sent while it runs is not
// missed.

import { NATIVE_COMMANDS, NATIVE_EVENTS } from './commands';
import { invoke, once, type Unlisten } from './bridge';
import { errorMessage } from './errors';
import { failingAfter } from './timeLimit';

// How long a start waits for its outcome once `run_all` has answered.
export const LOCKDOWN_START_TIMEOUT_MS = 60_000;
// How long a stop waits for `stop_all` and its outcome together; then the stop counts as failed.
export const LOCKDOWN_STOP_LIMIT_MS = 60_000;

export class LockdownError extends Error {
  constructor(message: string, options?: { cause?: unknown }) {
    super(message, options);
    this.name = 'LockdownError';
  }
}

// The native action-required error: {"OperationRequiresUserAction": code} or
// {"ManualProcessKillingRequired": text}, shown with the native side's own wording.
function actionRequiredText(error: unknown): string {
  if (error && typeof error === 'object') {
    const record = error as Record<string, unknown>;
    if ('OperationRequiresUserAction' in record)
      return `Operation ${record.OperationRequiresUserAction} requires user action`;
    if ('ManualProcessKillingRequired' in record)
      return `Manual process killing required for processes: ${record.ManualProcessKillingRequired}`;
  }
  return JSON.stringify(error);
}

// The text of a lockdown error event. Its payload is the native request that went wrong:
// normally a Notify with the operation's status, but a RunOperation when the lockdown start
// could not be signalled; both are read without throwing.
export function lockdownErrorText(payload: unknown): string {
  type Fields = Record<string, unknown> | undefined;
  const request = (payload ?? {}) as { Notify?: { status?: unknown }; RunOperation?: unknown };
  const status = request.Notify?.status as Fields;
  if (status && typeof status === 'object') {
    if (typeof status.Error === 'string') return status.Error;
    if ('ActionRequired' in status) return actionRequiredText(status.ActionRequired);
  }
  const operation = request.RunOperation as Fields;
  if (operation && typeof operation === 'object') {
    const name = operation.name || operation.definitionName || operation.id;
    return `The lockdown could not be started (operation ${name ?? 'unknown'})`;
  }
  return typeof payload === 'string' ? payload : JSON.stringify(payload);
}

interface Outcome {
  settled: Promise<void>;
  // Starts the time limit; called once the command has answered.
  arm(): void;
  cancel(): void;
}

// Waits once for `done`, failing on any of `failures` or, when given, once the time limit has run
// out. The subscriptions that did not fire are ended once the outcome is known.
function awaitOutcome(done: string, failures: string[], what: string, timeoutMs?: number): Outcome {
  let timer: ReturnType<typeof setTimeout> | undefined;
  let open = true;
  let finish!: (error?: Error) => void;
  const settled = new Promise<void>((resolve, reject) => {
    finish = (error) => {
      if (!open) return;
      open = false;
      clearTimeout(timer);
      for (const subscription of subscriptions)
        if (!subscription.fired) subscription.stop.then((stop) => stop()).catch(() => undefined);
      if (error) reject(error);
      else resolve();
    };
  });
  settled.catch(() => undefined);
  const subscribe = (event: string, onEvent: (payload: unknown) => void) => {
    const subscription = { fired: false, stop: Promise.resolve<Unlisten>(async () => undefined) };
    subscription.stop = once(event, (payload) => {
      subscription.fired = true;
      onEvent(payload);
    });
    subscription.stop.catch((error: unknown) => finish(new LockdownError(errorMessage(error), { cause: error })));
    return subscription;
  };
  const subscriptions = [
    subscribe(done, () => finish()),
    ...failures.map((failure) =>
      subscribe(failure, (payload) => finish(new LockdownError(lockdownErrorText(payload), { cause: payload }))),
    ),
  ];
  return {
    settled,
    arm: () => {
      if (timeoutMs === undefined || !open) return;
      timer = setTimeout(
        () => finish(new LockdownError(`No answer to the lockdown ${what} within ${timeoutMs / 1000} s`)),
        timeoutMs,
      );
    },
    cancel: () => finish(),
  };
}

async function runWithOutcome(command: string, args: Record<string, unknown>, outcome: Outcome): Promise<void> {
  try {
    await invoke(command, args);
  } catch (error) {
    outcome.cancel();
    throw new LockdownError(errorMessage(error), { cause: error });
  }
  outcome.arm();
  await outcome.settled;
}

export interface LockdownStart {
  orgId: number;
  studentId: number;
  lockdown: boolean;
  clipboard: boolean;
}

// Starts the lockdown and settles once it is in force. An operation that needs the student's
// action fails the start as well, so the start never waits for an outcome that will not come.
export function startLockdown(
  { orgId, studentId, lockdown, clipboard }: LockdownStart,
  timeoutMs = LOCKDOWN_START_TIMEOUT_MS,
): Promise<void> {
  const outcome = awaitOutcome(
    NATIVE_EVENTS.LOCKDOWN.STARTED,
    [NATIVE_EVENTS.ERROR.CRITICAL, NATIVE_EVENTS.ERROR.ACTION_REQUIRED],
    'start',
    timeoutMs,
  );
  return runWithOutcome(NATIVE_COMMANDS.LOCKDOWN.START, { orgId, studentId, lockdown, clipboard }, outcome);
}

// Stops the lockdown and settles once every operation has stopped; fails when the command or its
// outcome has not come within LOCKDOWN_STOP_LIMIT_MS, and ends its subscriptions then.
export function stopLockdown({ lockdown, clipboard }: { lockdown: boolean; clipboard: boolean }): Promise<void> {
  const outcome = awaitOutcome(NATIVE_EVENTS.LOCKDOWN.STOPPED, [NATIVE_EVENTS.ERROR.CRITICAL], 'stop');
  const stopped = runWithOutcome(NATIVE_COMMANDS.LOCKDOWN.STOP, { lockdown, clipboard }, outcome);
  return failingAfter(stopped, LOCKDOWN_STOP_LIMIT_MS, 'the lockdown stop').finally(outcome.cancel);
}
