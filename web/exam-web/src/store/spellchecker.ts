// Whether the spell checker of the answer editors is switched on; the student toggles it in the
// spell-check service's own badge.

import { createSlice, type PayloadAction } from '@reduxjs/toolkit';

export interface SpellcheckerState {
  isEnabled: boolean;
}

const initialState: SpellcheckerState = { isEnabled: true };

export const spellcheckerSlice = createSlice({
  name: 'spellchecker',
  initialState,
  reducers: {
    spellcheckerToggled: (state, action: PayloadAction<boolean>) => {
      state.isEnabled = action.payload;
    },
  },
});

export const { spellcheckerToggled } = spellcheckerSlice.actions;
