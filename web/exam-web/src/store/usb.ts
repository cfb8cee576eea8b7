// What the exam page takes from USB drives: the audio files that the audio bar plays, the
// accessibility editor that a drive with the exam's own file unlocks, and the time settings.

import { createAsyncThunk, createSlice, type PayloadAction } from '@reduxjs/toolkit';
import { AUDIO_FILE_PATTERN, NATIVE_COMMANDS } from '../native/commands';
import { invoke } from '../native/bridge';
import { uuidV4 } from '../exam/uuid';
import { toActionError, type ActionError } from './auth';

export interface AudioFile {
  filename: string;
  base64Data: string;
}

// A change of the exam's time: the limit removed, or the remaining time extended by `newTime`
// minutes (a text of digits).
export interface TimeSettings {
  removeTimer: boolean;
  newTime: string | null;
}

export interface AccessibilityPermissions {
  spellcheckAllowed: boolean;
  textToSpeechAllowed: boolean;
  usbAudioAllowed: boolean;
  immersiveReaderAllowed: boolean;
}
export const ACCESSIBILITY_PERMISSIONS: readonly (keyof AccessibilityPermissions)[] = [
  'spellcheckAllowed',
  'textToSpeechAllowed',
  'usbAudioAllowed',
  'immersiveReaderAllowed',
];

export interface AccessibilitySettingsForm {
  isEditableAccessibilitySettings: boolean;
  formAccessibilitySettings: AccessibilityPermissions;
  formAccessibilityTimeSettings: TimeSettings | null;
}

export interface UsbState {
  audioFiles: Record<string, AudioFile>;
  selectedAudioFileId: string | null;
  accessibilitySettingsForm: AccessibilitySettingsForm;
  examUSBTimeSettings: TimeSettings | null;
}

const NO_PERMISSIONS: AccessibilityPermissions = {
  spellcheckAllowed: false,
  textToSpeechAllowed: false,
  usbAudioAllowed: false,
  immersiveReaderAllowed: false,
};

const initialState: UsbState = {
  audioFiles: {},
  selectedAudioFileId: null,
  accessibilitySettingsForm: {
    isEditableAccessibilitySettings: false,
    formAccessibilitySettings: NO_PERMISSIONS,
    formAccessibilityTimeSettings: null,
  },
  examUSBTimeSettings: null,
};

// The audio files of every disk: [file name, base64 content] pairs.
export const getAudioFiles = createAsyncThunk<[string, string][], string[], { rejectValue: ActionError }>(
  'usb/getAudioFiles',
  async (ids, api) => {
    try {
      return await invoke<[string, string][]>(NATIVE_COMMANDS.IO.READ_TO_BASE64, { ids, pattern: AUDIO_FILE_PATTERN });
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
    audioFileSelected: (state, action: PayloadAction<string>) => {
      if (action.payload in state.audioFiles) state.selectedAudioFileId = action.payload;
    },
    accessibilityEditorOpened: (state, action: PayloadAction<AccessibilityPermissions>) => {
      state.accessibilitySettingsForm = {
        isEditableAccessibilitySettings: true,
        formAccessibilitySettings: action.payload,
        formAccessibilityTimeSettings: null,
      };
    },
    accessibilityEditorClosed: (state) => {
      state.accessibilitySettingsForm.isEditableAccessibilitySettings = false;
    },
    accessibilitySettingChanged: (
      state,
      action: PayloadAction<{ key: keyof AccessibilityPermissions; allowed: boolean }>,
    ) => {
      state.accessibilitySettingsForm.formAccessibilitySettings[action.payload.key] = action.payload.allowed;
    },
    accessibilityTimeSettingsSet: (state, action: PayloadAction<TimeSettings | null>) => {
      state.accessibilitySettingsForm.formAccessibilityTimeSettings = action.payload;
    },
    examUsbTimeSettingsSet: (state, action: PayloadAction<TimeSettings | null>) => {
      state.examUSBTimeSettings = action.payload;
    },
  },
  extraReducers: (builder) => {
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
  audioFileSelected,
  accessibilityEditorOpened,
  accessibilityEditorClosed,
  accessibilitySettingChanged,
  accessibilityTimeSettingsSet,
  examUsbTimeSettingsSet,
} = usbSlice.actions;
