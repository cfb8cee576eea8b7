// The frontend's one state store of named slices.

import { combineReducers, configureStore, type ThunkAction, type UnknownAction } from '@reduxjs/toolkit';
import { useDispatch, useSelector, useStore } from 'react-redux';
import { appSlice } from './app';
import { authSlice } from './auth';
import { connectivitySlice } from './connectivity';
import { deviceSlice } from './device';
import { errorsSlice } from './errors';
import { examSlice } from './exam';
import { formsSlice } from './forms';
import { questionsSlice } from './questions';
import { answersSlice } from './answers';
import { timerSlice } from './timer';
import { uiSlice } from './ui';
import { lockdownSlice } from './lockdown';
import { listeners } from './listeners';
import { updaterSlice } from './updater';
import { usbSlice } from './usb';
import { proctoringSlice } from './proctoring';
import { ttsSlice } from './tts';
import { spellcheckerSlice } from './spellchecker';
import { examSettingsSlice } from './examSettings';
import { webViewSlice } from './trackedWebView';
import { accessibilityToolsSlice } from './accessibilityTools';
import type { HandInRun } from '../exam/handIn';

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
  [questionsSlice.name]: questionsSlice.reducer,
  [answersSlice.name]: answersSlice.reducer,
  [timerSlice.name]: timerSlice.reducer,
  [uiSlice.name]: uiSlice.reducer,
  [usbSlice.name]: usbSlice.reducer,
  [proctoringSlice.name]: proctoringSlice.reducer,
  [ttsSlice.name]: ttsSlice.reducer,
  [spellcheckerSlice.name]: spellcheckerSlice.reducer,
  [examSettingsSlice.name]: examSettingsSlice.reducer,
  [webViewSlice.name]: webViewSlice.reducer,
  [accessibilityToolsSlice.name]: accessibilityToolsSlice.reducer,
});

// What the flows of one store share besides its state: the save of each answer on its way, by
// question id (`saveAnswerRemotely`), and the hand-in under way, online or to a drive (`handIn`).
export interface FlowResources {
  answerSaves: Map<string, Promise<unknown>>;
  handIn: HandInRun | null;
}

export function createStore(preloadedState?: Partial<RootState>) {
  const resources: FlowResources = { answerSaves: new Map(), handIn: null };
  return configureStore({
    reducer: rootReducer,
    preloadedState: preloadedState as RootState | undefined,
    middleware: (getDefault) =>
      getDefault({
        thunk: { extraArgument: resources },
        // The exam page converts the backend's messages (64-bit ids as bigint) as they arrive.
        serializableCheck: { ignoredActions: ['questions/getQuestions/fulfilled', 'answers/getAnswers/fulfilled'] },
      }).prepend(listeners().middleware),
  });
}

export type AppStore = ReturnType<typeof createStore>;
export type RootState = ReturnType<typeof rootReducer>;
export type AppDispatch = AppStore['dispatch'];
// A flow that needs no pending, fulfilled and rejected actions: `dispatch(flow(...))` returns R.
export type AppThunk<R = void> = ThunkAction<R, RootState, FlowResources, UnknownAction>;

export const useAppDispatch = useDispatch.withTypes<AppDispatch>();
export const useAppSelector = useSelector.withTypes<RootState>();
export const useAppStore = useStore.withTypes<AppStore>();
