// The frontend's one state store of named slices.

import { combineReducers, configureStore } from '@reduxjs/toolkit';
import { useDispatch, useSelector, useStore } from 'react-redux';
import { appSlice } from './app';
import { authSlice } from './auth';
import { connectivitySlice } from './connectivity';
import { deviceSlice } from './device';
import { errorsSlice } from './errors';
import { examSlice } from './exam';
import { formsSlice } from './forms';
import { lockdownSlice } from './lockdown';
import { listeners } from './listeners';
import { updaterSlice } from './updater';

const rootReducer = combineReducers({
  [appSlice.name]: appSlice.reducer,
  [authSlice.name]: authSlice.reducer,
  [updaterSlice.name]: updaterSlice.reducer,
  [deviceSlice.name]: deviceSlice.reducer,
  [lockdownSlice.name]: lockdownSlice.reducer,
  [errorsSlice.name]: errorsSlice.reducer,
  [connectivitySlice.name]: connectivitySlice.reducer,
  [formsSlice.name]: formsSlice.reducer,
  [examSlice.name]: examSlice.reducer,
});

export function createStore() {
  return configureStore({
    reducer: rootReducer,
    middleware: (defaults) => defaults().prepend(listeners().middleware),
  });
}

export type AppStore = ReturnType<typeof createStore>;
export type RootState = ReturnType<typeof rootReducer>;
export type AppDispatch = AppStore['dispatch'];

export const useAppDispatch = useDispatch.withTypes<AppDispatch>();
export const useAppSelector = useSelector.withTypes<RootState>();
export const useAppStore = useStore.withTypes<AppStore>();
