// The student's input settings during an exam: the keyboard layouts the system offers and the one
// in use, and the spell checker's language.

import { createAsyncThunk, createSlice, type PayloadAction } from '@reduxjs/toolkit';
import { NATIVE_COMMANDS } from '../native/commands';
import { invoke } from '../native/bridge';
import { errorMessage } from '../native/errors';
import { logError, logInfo } from '../native/log';
import { failingAfter, LOCAL_STEP_LIMIT_MS } from '../native/timeLimit';
import type { AppThunk } from '.';

// A layout as the native side lists it.
export interface NativeKeyboardLayout {
  id: string;
  active: boolean;
  description: string;
}

export interface KeyboardLayout {
  id: string;
  isActive: boolean;
  layout: string;
}

export interface ExamSettingsState {
  keyboardLayoutMap: Record<string, KeyboardLayout>;
  currentKeyboardLayoutId: string | null;
  currentSpellcheckLangCode: string | null;
}

const initialState: ExamSettingsState = {
  keyboardLayoutMap: {},
  currentKeyboardLayoutId: null,
  currentSpellcheckLangCode: null,
};

// The system's layouts, and the switch to one: each fails when the native side has not answered
// within LOCAL_STEP_LIMIT_MS.
const systemLayouts = () =>
  failingAfter(
    invoke<NativeKeyboardLayout[]>(NATIVE_COMMANDS.KEYBOARD_LAYOUT.GET),
    LOCAL_STEP_LIMIT_MS,
    'get_keyboard_layouts',
  );
const switchLayout = (layoutId: string) =>
  failingAfter(invoke(NATIVE_COMMANDS.KEYBOARD_LAYOUT.SET, { layoutId }), LOCAL_STEP_LIMIT_MS, 'set_keyboard_layout');

const layoutFailed = (error: unknown) => void logError(`Could not change the keyboard layout: ${errorMessage(error)}`);

// The first entry of each id, in list order: the system may list a layout more than once.
function firstOfEachId(layouts: readonly NativeKeyboardLayout[]): NativeKeyboardLayout[] {
  const seen = new Set<string>();
  return layouts.filter((layout) => !seen.has(layout.id) && seen.add(layout.id));
}

export function toLayoutMap(layouts: readonly NativeKeyboardLayout[]): Record<string, KeyboardLayout> {
  return Object.fromEntries(
    firstOfEachId(layouts).map(({ id, active, description }) => [id, { id, isActive: active, layout: description }]),
  );
}

// The layout an exam starts with: the last active one, else the first.
export function layoutToActivate(layouts: readonly NativeKeyboardLayout[]): NativeKeyboardLayout | undefined {
  const unique = firstOfEachId(layouts);
  return [...unique].reverse().find((layout) => layout.active) ?? unique[0];
}

// Switches to the layout an exam starts with. Failures are logged only: the exam starts with
// whatever layout is active.
export async function applyKeyboardLayout(): Promise<void> {
  try {
    const layouts = await systemLayouts();
    const chosen = layoutToActivate(Array.isArray(layouts) ? layouts : []);
    if (chosen) await switchLayout(chosen.id);
  } catch (error) {
    layoutFailed(error);
  }
}

// Reads the system's layouts; a refusal leaves none, which hides the layout choice.
export const getAvailableKeyboardLayouts = createAsyncThunk('settings/getAvailableKeyboardLayouts', async () => {
  try {
    return toLayoutMap(await systemLayouts());
  } catch (error) {
    layoutFailed(error);
    return {};
  }
});

// Switches the system to a layout; false when the native side refused.
export const setCurrentKeyboardLayout = createAsyncThunk('auth/setCurrentKeyboardLayout', async (layoutId: string) => {
  try {
    await switchLayout(layoutId);
    return true;
  } catch (error) {
    layoutFailed(error);
    return false;
  }
});

export const examSettingsSlice = createSlice({
  name: 'examSettings',
  initialState,
  reducers: {
    spellcheckLanguageSet: (state, action: PayloadAction<string>) => {
      state.currentSpellcheckLangCode = action.payload;
    },
  },
  extraReducers: (builder) => {
    builder
      .addCase(getAvailableKeyboardLayouts.fulfilled, (state, { payload }) => {
        state.keyboardLayoutMap = payload;
      })
      .addCase(setCurrentKeyboardLayout.fulfilled, (state, { payload, meta }) => {
        if (!payload) return;
        state.currentKeyboardLayoutId = meta.arg;
        for (const layout of Object.values(state.keyboardLayoutMap)) layout.isActive = layout.id === meta.arg;
      });
  },
});

export const { spellcheckLanguageSet } = examSettingsSlice.actions;

// A layout the student picked: switched to and logged.
export const chooseKeyboardLayout =
  (layoutId: string): AppThunk<Promise<void>> =>
  async (dispatch) => {
    const done = await dispatch(setCurrentKeyboardLayout(layoutId));
    if (done.payload) void logInfo(`Keyboard language was changed to ${layoutId}.`);
  };
