import { describe, expect, it } from 'vitest';
import type { UnknownAction } from '@reduxjs/toolkit';
import {
  clockEnd,
  clockSettled,
  clockStarted,
  clockStopped,
  remainingTime,
  timeAdded,
  timeLeftSet,
  timerSlice,
  type TimerState,
} from './timer';

// The clock's actions at a given moment of the page's monotonic time (ms).
const startedAt = (at: number) => ({ type: clockStarted.type, payload: at });
const stoppedAt = (at: number) => ({ type: clockStopped.type, payload: at });
const settledAt = (at: number) => ({ type: clockSettled.type, payload: at });
const setAt = (seconds: number | null, at: number) => ({ type: timeLeftSet.type, payload: { seconds, at } });

const run = (timeLeft: number | null, ...actions: UnknownAction[]): TimerState =>
  actions.reduce(timerSlice.reducer, { timeLeft });

describe('exam clock', () => {
  it.each([
    ['before its first second has passed', run(5, startedAt(1_000)), 1_999, 5],
    ['once a second has passed', run(5, startedAt(1_000)), 2_000, 4],
    ['in its last second', run(5, startedAt(1_000)), 5_999, 1],
    ['at its end', run(5, startedAt(1_000)), 6_000, 0],
    ['long after its end', run(5, startedAt(1_000)), 60_000, 0],
    ['brought up to date, keeping the second under way', run(5, startedAt(1_000), settledAt(3_500)), 3_999, 3],
    ['brought up to date, at the next second', run(5, startedAt(1_000), settledAt(3_500)), 4_000, 2],
    ['stopped, dropping the second under way', run(5, startedAt(1_000), stoppedAt(3_500)), 90_000, 3],
    ['stopped and started again', run(5, startedAt(1_000), stoppedAt(3_500), startedAt(9_000)), 9_999, 3],
    ['set while it runs, counting from then', run(5, startedAt(1_000), setAt(60, 3_500)), 4_499, 60],
    ['set while it runs, a second later', run(5, startedAt(1_000), setAt(60, 3_500)), 4_500, 59],
    ['given more time while it runs', run(5, startedAt(1_000), timeAdded(60)), 3_000, 63],
    ['of an exam with no timer', run(null, startedAt(1_000)), 9_000, null],
    ['at zero, which does not start', run(0, startedAt(1_000)), 9_000, 0],
  ])('shows the time left %s', (_, timer, at, left) => {
    expect(remainingTime(timer, at)).toBe(left);
  });

  it('is up once brought up to date at its end, and starts again with time given', () => {
    const running = run(5, startedAt(1_000));
    expect(clockEnd(running)).toBe(6_000);
    const up = timerSlice.reducer(running, settledAt(6_000));
    expect(up).toEqual({ timeLeft: 0 });
    expect(clockEnd(up)).toBeNull();
    const extended = run(0, timeAdded(30), startedAt(7_000));
    expect(clockEnd(extended)).toBe(37_000);
  });

  it('stands still until started, and ends when set to no time', () => {
    expect(clockEnd(run(5))).toBeNull();
    expect(remainingTime(run(5), 1_000_000)).toBe(5);
    expect(run(5, startedAt(1_000), setAt(null, 2_000))).toEqual({ timeLeft: null });
  });
});
