// The proctoring token's request: its status for the proctoring check.

import { createSlice } from '@reduxjs/toolkit';
import { generateProctoringToken } from '../backend/calls';
import type { LoadStatus } from './exam';

export interface ProctoringState {
  status: LoadStatus;
}

const initialState: ProctoringState = { status: 'IDLE' };

export const proctoringSlice = createSlice({
  name: 'proctoring',
  initialState,
  reducers: {},
  extraReducers: (builder) => {
    builder
      .addCase(generateProctoringToken.pending, (state) => {
        state.status = 'LOADING';
      })
      .addCase(generateProctoringToken.fulfilled, (state) => {
        state.status = 'SUCCESS';
      })
      .addCase(generateProctoringToken.rejected, (state) => {
        state.status = 'FAIL';
      });
  },
});
