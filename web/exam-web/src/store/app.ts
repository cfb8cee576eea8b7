import { createSlice, type PayloadAction } from '@reduxjs/toolkit';
import type { Region } from '../backend/client';
import { DEFAULT_LANGUAGE, type LanguageName } from '../i18n';

export interface AppState {
  // The application version, read from the shell before anything is rendered.
  version: string;
  // The URLs the application was launched with, or was handed later through the deep-link plugin.
  launchUrls: string[] | null;
  // Whether the URLs the application was launched with have been asked for.
  launchChecked: boolean;
  // The backend region that every call goes to.
  region: Region;
  // The UI language by its own name.
  language: LanguageName;
}

const initialState: AppState = {
  version: '',
  launchUrls: null,
  launchChecked: false,
  region: 'EU',
  language: DEFAULT_LANGUAGE,
};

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
    launchChecked: (state) => {
      state.launchChecked = true;
    },
    regionChanged: (state, action: PayloadAction<Region>) => {
      state.region = action.payload;
    },
    languageChanged: (state, action: PayloadAction<LanguageName>) => {
      state.language = action.payload;
    },
  },
});

export const { versionRead, launchUrlsReceived, launchChecked, regionChanged, languageChanged } = appSlice.actions;
