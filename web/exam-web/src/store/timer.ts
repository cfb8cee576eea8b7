// The exam's remaining time in whole seconds, or null when the exam has no timer.

import { createSlice, type PayloadAction } from '@reduxjs/toolkit';
import { logout } from './auth';

export interface TimerState {
  timeLeft: number | null;
}

const initialState: TimerState = { timeLeft: null };

export const timerSlice = createSlice({
  name: 'timer',
  initialState,
  reducers: {
    timeLeftSet: (state, action: PayloadAction<number | null>) => {
      state.timeLeft = action.payload;
    },
    ticked: (state) => {
      if (state.timeLeft !== null && state.timeLeft > 0) state.timeLeft -= 1;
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

export const { timeLeftSet, ticked, timeAdded } = timerSlice.actions;
