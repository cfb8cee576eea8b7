import { createSlice, type PayloadAction } from '@reduxjs/toolkit';

// A modal error: `id` names the failed command, `source` the action it failed in.
export interface ModalError {
  id: string;
  title: string;
  message: string;
  source: string;
}

export interface ErrorsState {
  modal: ModalError[];
}

const initialState: ErrorsState = { modal: [] };

export const errorsSlice = createSlice({
  name: 'errors',
  initialState,
  reducers: {
    modalErrorRaised: (state, action: PayloadAction<ModalError>) => {
      state.modal.push(action.payload);
    },
    modalErrorDismissed: (state, action: PayloadAction<string>) => {
      state.modal = state.modal.filter((error) => error.id !== action.payload);
    },
  },
});

export const { modalErrorRaised, modalErrorDismissed } = errorsSlice.actions;
