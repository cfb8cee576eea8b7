// The exam's remaining time in whole seconds, or null when the exam has no timer. While the clock
// runs, `timeLeft` is the time that was left at `since` and the time left now is derived from it
// (`remainingTime`): the state changes when the clock starts, stops, is changed or runs out, never
// because a second passed.

import { createSlice, type PayloadAction } from '@reduxjs/toolkit';
import { logout } from './auth';

export interface TimerState {
  timeLeft: number | null;
  // The page's monotonic time (whole ms) from which the running clock counts; absent when it stands.
  since?: number;
}

const initialState: TimerState = { timeLeft: null };

// Monotonic, so a change of the computer's date moves no exam time; whole ms keep the sums exact.
export const clockNow = (): number => Math.floor(performance.now());

// The whole seconds the clock has counted down at `at`: a second counts once it has passed, as
// the ticks of a one-second timer started at `since` would.
const countedSeconds = (timer: TimerState, at: number): number =>
  timer.since === undefined ? 0 : Math.max(0, Math.floor((at - timer.since) / 1_000));

export function remainingTime(timer: TimerState, at: number = clockNow()): number | null {
  if (timer.timeLeft === null) return null;
  return Math.max(0, timer.timeLeft - countedSeconds(timer, at));
}

// When the running clock reaches zero on the page's monotonic time, or null when it stands.
export const clockEnd = (timer: TimerState): number | null =>
  timer.since === undefined || timer.timeLeft === null ? null : timer.since + timer.timeLeft * 1_000;

// Takes the seconds counted until `at` into `timeLeft`, keeping the second under way.
function settle(state: TimerState, at: number) {
  if (state.since === undefined || state.timeLeft === null) return;
  const counted = Math.min(state.timeLeft, countedSeconds(state, at));
  state.timeLeft -= counted;
  state.since += counted * 1_000;
  if (state.timeLeft === 0) delete state.since;
}

const at = () => ({ payload: clockNow() });

export const timerSlice = createSlice({
  name: 'timer',
  initialState,
  reducers: {
    // The time left from now on; a running clock counts on from it.
    timeLeftSet: {
      reducer: (state, action: PayloadAction<{ seconds: number | null; at: number }>) => {
        state.timeLeft = action.payload.seconds;
        if (state.since !== undefined) state.since = action.payload.at;
        if (!state.timeLeft) delete state.since;
      },
      prepare: (seconds: number | null) => ({ payload: { seconds, at: clockNow() } }),
    },
    clockStarted: {
      reducer: (state, action: PayloadAction<number>) => {
        if (state.since === undefined && state.timeLeft !== null && state.timeLeft > 0) state.since = action.payload;
      },
      prepare: at,
    },
    // A stopped clock drops the second under way, as a stopped one-second timer does.
    clockStopped: {
      reducer: (state, action: PayloadAction<number>) => {
        settle(state, action.payload);
        delete state.since;
      },
      prepare: at,
    },
    // The running clock brought up to date: at its end, the time is up.
    clockSettled: {
      reducer: (state, action: PayloadAction<number>) => settle(state, action.payload),
      prepare: at,
    },
    timeAdded: (state, action: PayloadAction<number>) => {
      state.timeLeft = (state.timeLeft ?? 0) + action.payload;
    },
  },
  // The exam state belongs to the session.
  extraReducers: (builder) => {
    builder.addCase(logout, () => initialState);
  },
});

export const { timeLeftSet, clockStarted, clockStopped, clockSettled, timeAdded } = timerSlice.actions;
