// Text-to-speech: the reading rate, the chosen voice, and whether it failed on this exam page
// (which disables its controls until the page is left).

import { createSlice, type PayloadAction } from '@reduxjs/toolkit';

export interface TtsVoice {
  // The system voice's URI.
  id: string;
  // The voice as the list shows it.
  value: string;
}

export interface TtsState {
  rate: number;
  voice: TtsVoice | null;
  failed: boolean;
}

const initialState: TtsState = { rate: 1, voice: null, failed: false };

export const ttsSlice = createSlice({
  name: 'tts',
  initialState,
  reducers: {
    rateSet: (state, action: PayloadAction<number>) => {
      state.rate = action.payload;
    },
    voiceSet: (state, action: PayloadAction<TtsVoice | null>) => {
      state.voice = action.payload;
    },
    ttsFailed: (state) => {
      state.failed = true;
    },
    ttsPageOpened: (state) => {
      state.failed = false;
    },
  },
});

export const { rateSet, voiceSet, ttsFailed, ttsPageOpened } = ttsSlice.actions;
