// The exam page's layout: the question navigation, the question splitter and the tool screens
// beside the questions.

import { createSlice, type PayloadAction } from '@reduxjs/toolkit';
import { logout } from './auth';

export type DisplayMode = 'FullScreen' | 'SplitScreen';
export const PRIMARY_VIEW = { WEBVIEW: 0, IMMERSIVE_READER: 1 } as const;
export const SECONDARY_VIEW = { DRAWING_TOOL: 0 } as const;

export interface ToolScreen {
  view: number;
  mode: DisplayMode;
}

// The drawing on the drawing tool: a new one (no block yet) or a saved one being edited.
export interface DrawingTarget {
  questionId: string;
  blockId: number;
  svg: string | null;
}

export interface UiState {
  isQuestionNavCollapsed: boolean;
  isQuestionSplitterActive: boolean;
  activeToolsScreens: { primary: ToolScreen | null; secondary: ToolScreen | null };
  drawing: DrawingTarget | null;
}

const initialState: UiState = {
  isQuestionNavCollapsed: false,
  isQuestionSplitterActive: false,
  activeToolsScreens: { primary: null, secondary: null },
  drawing: null,
};

// Whenever the tool screens change, the navigation collapses while any is open.
const toolsChanged = (state: UiState) => {
  const { primary, secondary } = state.activeToolsScreens;
  state.isQuestionNavCollapsed = primary !== null || secondary !== null;
};

export const uiSlice = createSlice({
  name: 'ui',
  initialState,
  reducers: {
    questionNavToggled: (state) => {
      state.isQuestionNavCollapsed = !state.isQuestionNavCollapsed;
    },
    questionSplitterToggled: (state) => {
      state.isQuestionSplitterActive = !state.isQuestionSplitterActive;
    },
    drawingOpened: (state, action: PayloadAction<{ target: DrawingTarget; mode: DisplayMode }>) => {
      state.drawing = action.payload.target;
      state.activeToolsScreens.secondary = { view: SECONDARY_VIEW.DRAWING_TOOL, mode: action.payload.mode };
      toolsChanged(state);
    },
    drawingModeSet: (state, action: PayloadAction<DisplayMode>) => {
      if (state.activeToolsScreens.secondary) state.activeToolsScreens.secondary.mode = action.payload;
    },
    drawingClosed: (state) => {
      state.drawing = null;
      state.activeToolsScreens.secondary = null;
      toolsChanged(state);
    },
    primaryScreenSet: (state, action: PayloadAction<ToolScreen | null>) => {
      state.activeToolsScreens.primary = action.payload;
      toolsChanged(state);
    },
  },
  // The exam state belongs to the session.
  extraReducers: (builder) => {
    builder.addCase(logout, () => initialState);
  },
});

export const isSplitScreen = (ui: UiState): boolean =>
  ui.activeToolsScreens.primary?.mode === 'SplitScreen' || ui.activeToolsScreens.secondary?.mode === 'SplitScreen';

export const {
  questionNavToggled,
  questionSplitterToggled,
  drawingOpened,
  drawingModeSet,
  drawingClosed,
  primaryScreenSet,
} = uiSlice.actions;
