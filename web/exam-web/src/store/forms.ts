// The open forms: dialogs stacked in the order they were opened, and the error lines of the two
// forms that are not dialogs (the login form and the dashboard's exam search).

import { createSlice, type PayloadAction } from '@reduxjs/toolkit';

export interface OpenForm {
  formName: string;
  isModal: boolean;
  // Escape and a click outside close the dialog only when this is false.
  disableEscAndClick: boolean;
}

export interface FormsState {
  open: OpenForm[];
  loginError: string;
  dashboardError: string;
}

const initialState: FormsState = { open: [], loginError: '', dashboardError: '' };

// Dialogs that Escape and a click outside close.
const CLOSED_BY_ESCAPE = new Set(['examSettingsForm', 'textToSpeech']);

export const formsSlice = createSlice({
  name: 'form',
  initialState,
  reducers: {
    formOpened: (state, { payload }: PayloadAction<string>) => {
      state.open = state.open.filter((form) => form.formName !== payload);
      state.open.push({ formName: payload, isModal: true, disableEscAndClick: !CLOSED_BY_ESCAPE.has(payload) });
    },
    formClosed: (state, { payload }: PayloadAction<string>) => {
      state.open = state.open.filter((form) => form.formName !== payload);
    },
    allFormsClosed: (state) => {
      state.open = [];
    },
    loginErrorSet: (state, { payload }: PayloadAction<string>) => {
      state.loginError = payload;
    },
    dashboardErrorSet: (state, { payload }: PayloadAction<string>) => {
      state.dashboardError = payload;
    },
  },
});

export const { formOpened, formClosed, allFormsClosed, loginErrorSet, dashboardErrorSet } = formsSlice.actions;
