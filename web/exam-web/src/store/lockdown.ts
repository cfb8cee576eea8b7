import { createSlice, type PayloadAction } from '@reduxjs/toolkit';

export type LockdownErrorKind = 'critical' | 'actionRequired' | 'abort';

export interface LockdownErrorReport {
  kind: LockdownErrorKind;
  message: string;
}

export interface LockdownState {
  // The last lockdown error the native side reported, for the lockdown-error handling.
  lastError: LockdownErrorReport | null;
}

const initialState: LockdownState = { lastError: null };

export const lockdownSlice = createSlice({
  name: 'lockdown',
  initialState,
  reducers: {
    lockdownErrorReported: (state, action: PayloadAction<LockdownErrorReport>) => {
      state.lastError = action.payload;
    },
  },
});

export const { lockdownErrorReported } = lockdownSlice.actions;
