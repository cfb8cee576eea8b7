// The creator of the flows that the state or the error display follows through their pending,
// fulfilled and rejected actions, typed once for this store: its state, its dispatch and the
// error display's rejection value. (A module of its own: the slices' modules use it, and the
// store's module imports them.)

import { createAsyncThunk } from '@reduxjs/toolkit';
import type { ActionError } from './auth';
import type { AppDispatch, RootState } from './index';

export const createAppAsyncThunk = createAsyncThunk.withTypes<{
  state: RootState;
  dispatch: AppDispatch;
  rejectValue: ActionError;
}>();
