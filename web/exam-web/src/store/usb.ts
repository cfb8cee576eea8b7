// Exams read from USB drives and the choices made about them: the exam files found, the one
// chosen for a start, the drive chosen for a hand-in, and the time settings an exam file on a
// drive allows when the time is up. Also the audio files that the exam page's audio bar plays,
// and the accessibility editor that a drive with the exam's own file unlocks.

import { createAsyncThunk, createSlice, type PayloadAction } from '@reduxjs/toolkit';
import { AUDIO_FILE_PATTERN, NATIVE_COMMANDS } from '../native/commands';
import { invoke } from '../native/bridge';
import { uuidV4 } from '../exam/uuid';
import { toActionError, type ActionError } from './auth';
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

export type AccessibilityPermissions = Omit<AccessibilitySettings, 'formAccessibilityTimeSettings'>;
export const ACCESSIBILITY_PERMISSIONS: readonly (keyof AccessibilityPermissions)[] = [
  'spellcheckAllowed',
  'textToSpeechAllowed',
  'usbAudioAllowed',
  'immersiveReaderAllowed',
];

export interface AudioFile {
  filename: string;
  base64Data: string;
}

export interface UsbState {
  exams: Record<string, UsbExam>;
  // Why the last read of the drives' exam files failed (the native side's text); null after a
  // read that succeeded.
  examsReadError: string | null;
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
  // Audio files of the drives by an id of their own, in the drives' order.
  audioFiles: Record<string, AudioFile>;
  selectedAudioFileId: string | null;
}

const initialState: UsbState = {
  exams: {},
  examsReadError: null,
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
  audioFiles: {},
  selectedAudioFileId: null,
};

// The audio files of every disk: [file name, base64 content] pairs.
export const getAudioFiles = createAsyncThunk<[string, string][], string[], { rejectValue: ActionError }>(
  'usb/getAudioFiles',
  async (ids, api) => {
    try {
      const files = await invoke<[string, string][] | null>(NATIVE_COMMANDS.IO.READ_TO_BASE64, {
        ids,
        pattern: AUDIO_FILE_PATTERN,
      });
      return files ?? [];
    } catch (error) {
      return api.rejectWithValue(toActionError(error));
    }
  },
);

// The same files in the same order: the disk monitor reports the same drives again and again.
function sameFiles(files: Record<string, AudioFile>, pairs: readonly [string, string][]): boolean {
  const known = Object.values(files);
  return (
    known.length === pairs.length &&
    known.every((file, i) => file.filename === pairs[i][0] && file.base64Data === pairs[i][1])
  );
}

export const usbSlice = createSlice({
  name: 'usb',
  initialState,
  reducers: {
    // A fresh read of the drives; the chosen exam stays chosen while a drive still holds it.
    usbExamsRead: (state, { payload }: PayloadAction<Record<string, UsbExam>>) => {
      state.exams = payload;
      state.examsReadError = null;
      if (state.selectedExamId !== null && !(state.selectedExamId in payload)) state.selectedExamId = null;
    },
    usbExamsUnreadable: (state, { payload }: PayloadAction<string>) => {
      state.examsReadError = payload;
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
    audioFileSelected: (state, { payload }: PayloadAction<string>) => {
      if (payload in state.audioFiles) state.selectedAudioFileId = payload;
    },
    // The editor starts from the exam's current permissions and no time choice.
    accessibilityEditorOpened: (state, { payload }: PayloadAction<AccessibilityPermissions>) => {
      state.accessibilitySettingsForm = {
        isEditableAccessibilitySettings: true,
        formAccessibilitySettings: { ...payload, formAccessibilityTimeSettings: null },
      };
    },
    accessibilityEditorClosed: (state) => {
      state.accessibilitySettingsForm.isEditableAccessibilitySettings = false;
    },
    accessibilitySettingChanged: (
      state,
      { payload }: PayloadAction<{ key: keyof AccessibilityPermissions; allowed: boolean }>,
    ) => {
      state.accessibilitySettingsForm.formAccessibilitySettings[payload.key] = payload.allowed;
    },
  },
  extraReducers: (builder) => {
    builder.addCase(disksReported, (state, { payload }) => {
      if (state.selectedDiskPath === null) return;
      const id = Object.keys(payload).find((candidate) => payload[candidate] === state.selectedDiskPath);
      state.selectedDiskId = id ?? null;
      if (id === undefined) state.selectedDiskPath = null;
    });
    builder.addCase(getAudioFiles.fulfilled, (state, { payload }) => {
      const pairs = payload.filter(([, data]) => data !== '');
      // Unchanged files keep their ids, so the player goes on playing.
      if (sameFiles(state.audioFiles, pairs)) return;
      state.audioFiles = {};
      for (const [filename, base64Data] of pairs) state.audioFiles[uuidV4()] = { filename, base64Data };
      state.selectedAudioFileId = Object.keys(state.audioFiles)[0] ?? null;
    });
  },
});

export const {
  usbExamsRead,
  usbExamsUnreadable,
  usbExamSelected,
  usbDiskSelected,
  examTimeSettingsSet,
  accessibilityTimeSettingsSet,
  timeSettingsReset,
  audioFileSelected,
  accessibilityEditorOpened,
  accessibilityEditorClosed,
  accessibilitySettingChanged,
} = usbSlice.actions;
