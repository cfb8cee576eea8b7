// The exam being taken: its details and settings, and the page-wide flags of the exam page.

import { createSlice, type PayloadAction } from '@reduxjs/toolkit';
import { logout } from './auth';
import type { ExamDetails as BackendExamDetails, ExamStart } from '../backend/calls';

export type ExamDetails = BackendExamDetails & { isDemoExam?: boolean };
export type ExamDetailsSettings = Partial<ExamStart> & {
  spellcheckAllowed: boolean;
  textToSpeechAllowed: boolean;
  usbAudioAllowed: boolean;
  immersiveReaderAllowed: boolean;
  studentStartTime?: string;
};

export interface ExamState {
  examDetails: ExamDetails | null;
  examDetailsSettings: ExamDetailsSettings | null;
  isEditableFieldFocused: boolean;
  isOnlineHandInTriggered: boolean;
}

const initialState: ExamState = {
  examDetails: null,
  examDetailsSettings: null,
  isEditableFieldFocused: false,
  isOnlineHandInTriggered: false,
};

export const examSlice = createSlice({
  name: 'exam',
  initialState,
  reducers: {
    examOpened: (_, action: PayloadAction<{ details: ExamDetails; settings: ExamDetailsSettings }>) => ({
      ...initialState,
      examDetails: action.payload.details,
      examDetailsSettings: action.payload.settings,
    }),
    editableFieldFocused: (state, action: PayloadAction<boolean>) => {
      state.isEditableFieldFocused = action.payload;
    },
    onlineHandInTriggered: (state) => {
      state.isOnlineHandInTriggered = true;
    },
  },
  // The exam state belongs to the session.
  extraReducers: (builder) => {
    builder.addCase(logout, () => initialState);
  },
});

export const { examOpened, editableFieldFocused, onlineHandInTriggered } = examSlice.actions;
