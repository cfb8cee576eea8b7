import { createSlice, type PayloadAction } from '@reduxjs/toolkit';

export interface AppState {
  // The application version, read from the shell before anything is rendered.
  version: string;
  // The URLs the application was launched with, or was handed later through the deep-link plugin.
  launchUrls: string[] | null;
}

const initialState: AppState = { version: '', launchUrls: null };

export const appSlice = createSlice({
  name: 'app',
  initialState,
  reducers: {
    versionRead: (state, action: PayloadAction<string>) => {
      state.version = action.payload;
    },
    launchUrlsReceived: (state, action: PayloadAction<string[]>) => {
      state.launchUrls = action.payload;
    },
  },
});

export const { versionRead, launchUrlsReceived } = appSlice.actions;
