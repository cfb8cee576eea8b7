import { createSlice, type PayloadAction } from '@reduxjs/toolkit';

// The updater overlay's progress: shown from the start-up check until it is dismissed.
export type UpdaterStep = 'checking' | 'downloading' | 'installing' | 'installed' | 'dismissed';

export interface UpdaterState {
  step: UpdaterStep;
}

const initialState: UpdaterState = { step: 'checking' };

export const updaterSlice = createSlice({
  name: 'updater',
  initialState,
  reducers: {
    stepReached: (state, action: PayloadAction<UpdaterStep>) => {
      state.step = action.payload;
    },
  },
});

export const { stepReached } = updaterSlice.actions;
