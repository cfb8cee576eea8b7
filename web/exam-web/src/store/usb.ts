// Exams read from USB drives and the choices made about them: the exam files found, the one
// chosen for a start, the drive chosen for a hand-in, and the time settings an exam file on a
// drive allows when the time is up.

import { createSlice, type PayloadAction } from '@reduxjs/toolkit';
import type { AnswerMaps, LoadedQuestions } from '../exam/model';
import { disksReported } from './device';
import type { ExamDetails, ExamDetailsSettings } from './exam';

// A choice of time: no time limit any more, or the remaining time extended by `newTime` minutes
// (the text as typed).
export interface TimeSettings {
  removeTimer: boolean;
  newTime: string | null;
}

export interface UsbExam {
  examDetails: ExamDetails;
  examDetailsSettings: ExamDetailsSettings;
  // Question id to image id to base64 JPEG data.
  questionImages: Record<string, Record<string, string>>;
  questions: LoadedQuestions;
  answers: AnswerMaps;
}

export interface AccessibilitySettings {
  spellcheckAllowed: boolean;
  textToSpeechAllowed: boolean;
  usbAudioAllowed: boolean;
  immersiveReaderAllowed: boolean;
  formAccessibilityTimeSettings: TimeSettings | null;
}

export interface UsbState {
  exams: Record<string, UsbExam>;
  selectedExamId: string | null;
  // The drive chosen for a hand-in. The disk monitor gives a drive a new id with every report,
  // so the choice is kept by mount path and its id follows the reports.
  selectedDiskId: string | null;
  selectedDiskPath: string | null;
  accessibilitySettingsForm: {
    isEditableAccessibilitySettings: boolean;
    formAccessibilitySettings: AccessibilitySettings;
  };
  examUSBTimeSettings: TimeSettings | null;
}

const initialState: UsbState = {
  exams: {},
  selectedExamId: null,
  selectedDiskId: null,
  selectedDiskPath: null,
  accessibilitySettingsForm: {
    isEditableAccessibilitySettings: false,
    formAccessibilitySettings: {
      spellcheckAllowed: false,
      textToSpeechAllowed: false,
      usbAudioAllowed: false,
      immersiveReaderAllowed: false,
      formAccessibilityTimeSettings: null,
    },
  },
  examUSBTimeSettings: null,
};

export const usbSlice = createSlice({
  name: 'usb',
  initialState,
  reducers: {
    // A fresh read of the drives; the chosen exam stays chosen while a drive still holds it.
    usbExamsRead: (state, { payload }: PayloadAction<Record<string, UsbExam>>) => {
      state.exams = payload;
      if (state.selectedExamId !== null && !(state.selectedExamId in payload)) state.selectedExamId = null;
    },
    usbExamSelected: (state, { payload }: PayloadAction<string | null>) => {
      state.selectedExamId = payload;
    },
    usbDiskSelected: (state, { payload }: PayloadAction<{ id: string; path: string } | null>) => {
      state.selectedDiskId = payload?.id ?? null;
      state.selectedDiskPath = payload?.path ?? null;
    },
    examTimeSettingsSet: (state, { payload }: PayloadAction<TimeSettings | null>) => {
      state.examUSBTimeSettings = payload;
    },
    accessibilityTimeSettingsSet: (state, { payload }: PayloadAction<TimeSettings | null>) => {
      state.accessibilitySettingsForm.formAccessibilitySettings.formAccessibilityTimeSettings = payload;
    },
    timeSettingsReset: (state) => {
      state.examUSBTimeSettings = null;
      state.accessibilitySettingsForm.formAccessibilitySettings.formAccessibilityTimeSettings = null;
    },
  },
  extraReducers: (builder) => {
    builder.addCase(disksReported, (state, { payload }) => {
      if (state.selectedDiskPath === null) return;
      const id = Object.keys(payload).find((candidate) => payload[candidate] === state.selectedDiskPath);
      state.selectedDiskId = id ?? null;
      if (id === undefined) state.selectedDiskPath = null;
    });
  },
});

export const {
  usbExamsRead,
  usbExamSelected,
  usbDiskSelected,
  examTimeSettingsSet,
  accessibilityTimeSettingsSet,
  timeSettingsReset,
} = usbSlice.actions;
