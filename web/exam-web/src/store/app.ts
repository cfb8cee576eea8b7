import { createSlice, type PayloadAction } from '@reduxjs/toolkit';
import type { Region } from '../backend/client';

export interface AppState {
  // The application version, read from the shell before anything is rendered.
  version: string;
  // The URLs the application was launched with, or was handed later through the deep-link plugin.
  launchUrls: string[] | null;
  // The backend region that every call goes to.
  region: Region;
}

const initialState: AppState = { version: '', launchUrls: null, region: 'EU' };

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
    regionChanged: (state, action: PayloadAction<Region>) => {
      state.region = action.payload;
    },
  },
});

export const { versionRead, launchUrlsReceived, regionChanged } = appSlice.actions;
