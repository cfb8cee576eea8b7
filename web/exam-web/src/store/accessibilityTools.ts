// The exam page's reading aids: whether the Immersive Reader is on screen and whether the
// readability mode is on.

import { createSlice, type PayloadAction } from '@reduxjs/toolkit';
import { logout } from './auth';

export interface AccessibilityToolsState {
  status: 'IDLE' | 'LOADING' | 'SUCCESS' | 'FAIL';
  isImmersiveReaderActive: boolean;
  isReadabilityModeActive: boolean;
}

const initialState: AccessibilityToolsState = {
  status: 'IDLE',
  isImmersiveReaderActive: false,
  isReadabilityModeActive: false,
};

export const accessibilityToolsSlice = createSlice({
  name: 'accessibilityTools',
  initialState,
  reducers: {
    immersiveReaderActiveSet: (state, action: PayloadAction<boolean>) => {
      state.isImmersiveReaderActive = action.payload;
    },
    readabilityModeSet: (state, action: PayloadAction<boolean>) => {
      state.isReadabilityModeActive = action.payload;
    },
  },
  extraReducers: (builder) => {
    builder
      .addCase(logout, () => initialState)
      .addMatcher(
        (action) => action.type.startsWith('immersiveReader/launch/'),
        (state, action) => {
          state.status = action.type.endsWith('/pending')
            ? 'LOADING'
            : action.type.endsWith('/fulfilled')
              ? 'SUCCESS'
              : 'FAIL';
        },
      );
  },
});

export const { immersiveReaderActiveSet, readabilityModeSet } = accessibilityToolsSlice.actions;
