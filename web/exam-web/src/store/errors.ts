import { createSlice, type PayloadAction } from '@reduxjs/toolkit';

// An error shown to the student: `id` names the failed command or action, `source` the action
// it failed in.
export interface ShownError {
  id: string;
  title: string;
  message: string;
  source: string;
}
export type ModalError = ShownError;

// Only the newest of each list is shown; closing it shows the one before.
export interface ErrorsState {
  modal: ShownError[];
  alert: ShownError[];
}

const initialState: ErrorsState = { modal: [], alert: [] };

export const errorsSlice = createSlice({
  name: 'errors',
  initialState,
  reducers: {
    modalErrorRaised: (state, action: PayloadAction<ShownError>) => {
      state.modal.push(action.payload);
    },
    modalErrorDismissed: (state) => {
      state.modal.pop();
    },
    alertErrorRaised: (state, action: PayloadAction<ShownError>) => {
      state.alert.push(action.payload);
    },
    alertErrorDismissed: (state) => {
      state.alert.pop();
    },
  },
});

export const { modalErrorRaised, modalErrorDismissed, alertErrorRaised, alertErrorDismissed } = errorsSlice.actions;

// The errors on screen: the newest of each list.
export const shownModalError = (errors: ErrorsState): ShownError | undefined => errors.modal.at(-1);
export const shownAlertError = (errors: ErrorsState): ShownError | undefined => errors.alert.at(-1);
