// What runs beside the state changes: the error display, which classifies every failed
// asynchronous action by its exact message, and the native synchronisation after a login, a token
// refresh and a logout, which hands the session to the native side.

import { createListenerMiddleware, isRejected, type UnknownAction } from '@reduxjs/toolkit';
import { i18n } from '../i18n';
import { NATIVE_COMMANDS } from '../native/commands';
import { invoke } from '../native/bridge';
import { errorMessage } from '../native/errors';
import { logError, logErrorRaw, logInfo } from '../native/log';
import {
  login,
  loginWithLegacyToken,
  logout,
  logOutAutomatically,
  refreshToken,
  type ActionError,
  type Session,
} from './auth';
import { alertErrorRaised, modalErrorRaised } from './errors';
import { dashboardErrorSet, formOpened, loginErrorSet } from './forms';
import { lockdownErrorReported } from './lockdown';
import { startOnlineExam, startUsbExam } from '../backend/calls';
import { handleLockdownError } from '../exam/handIn';
import type { AppDispatch, RootState } from '.';
import { editableFieldFocused } from './exam';
import { clearClipboardOnFocus } from '../tools/clipboard';

type Display = 'login' | 'dashboard' | 'alert' | 'modal' | 'none';

// Where a failure is shown and with which text (a key of the UI texts; none: the message itself).
const ERROR_DISPLAY: Record<string, { display: Display; text?: string }> = {
  'user or password incorrect': { display: 'login', text: 'errors.invalidCredentials' },
  'invalid parameters': { display: 'login', text: 'errors.invalidCredentials' },
  'error fetching the entity: no more items in iterator': { display: 'login', text: 'errors.invalidCredentials' },
  'example dashboard form error': { display: 'dashboard' },
  'failed to get exam by id: the entity not found': { display: 'alert', text: 'errors.examNotFound' },
  'exam is already started': { display: 'modal', text: 'errors.examAlreadyStarted' },
  'Start lockdown failed': { display: 'modal', text: 'errors.startLockdownFailed' },
  'Stop lockdown failed': { display: 'modal' },
  'refresh token is expired': { display: 'none' },
  'Load failed': { display: 'alert', text: 'errors.offline' },
};
const OTHER_ERROR = { display: 'modal' as const, text: 'errors.generic' };

// Failures that their own flow reports.
const PASSED_ON = new Set(['exam/handInOnlineExam', 'answers/remoteSaveAllAnswers', 'usb/readToQZE']);

// The values of an action's placeholders: "{{0}}" is the first.
function placeholderValues(arg: unknown): Record<string, string> {
  const values = Array.isArray(arg)
    ? arg
    : arg && typeof arg === 'object' && 'examId' in arg
      ? [(arg as { examId: unknown }).examId]
      : arg === undefined
        ? []
        : [arg];
  return Object.fromEntries(values.map((value, index) => [String(index), String(value)]));
}

interface RejectedAction {
  type: string;
  payload?: unknown;
  error: { name?: string; message?: string };
  meta: { arg: unknown };
}

export function displayError(action: RejectedAction, dispatch: (action: UnknownAction) => unknown): void {
  const source = action.type.replace(/\/rejected$/, '');
  if (PASSED_ON.has(source)) return;
  const error = (action.payload as ActionError | undefined) ?? {
    name: action.error.name ?? 'Error',
    message: action.error.message ?? '',
  };
  const { display, text } = ERROR_DISPLAY[error.message] ?? OTHER_ERROR;
  const values = placeholderValues(action.meta.arg);
  const shown = text ? i18n.t(text, values) : error.message;
  const english = text ? i18n.getFixedT('en')(text, values) : error.message;
  const entry = { id: source, title: i18n.t('errors.title'), message: shown, source };
  if (display === 'login') dispatch(loginErrorSet(shown));
  else if (display === 'dashboard') dispatch(dashboardErrorSet(shown));
  else if (display === 'alert') dispatch(alertErrorRaised(entry));
  else if (display === 'modal') dispatch(modalErrorRaised(entry));
  void logErrorRaw(`name: ${error.name} - source: ${source} - message: ${english}`);
}

// The login result for the log, without its tokens.
function loginForLog({ user, accessTokenExpiresAt, refreshTokenExpiresAt }: Session): string {
  return JSON.stringify({
    user,
    accessTokenExpiresAt,
    refreshTokenExpiresAt,
    accessToken: '[redacted]',
    refreshToken: '[redacted]',
  });
}

export async function giveSessionToNative(session: Session): Promise<void> {
  await invoke(NATIVE_COMMANDS.TOKEN.SET_ACCESS_TOKEN, { token: session.accessToken });
  await invoke(NATIVE_COMMANDS.LOGGER.INSERT_METADATA, { key: 'user_email', value: session.user.email });
}

export function listeners() {
  const middleware = createListenerMiddleware();
  const listen = middleware.startListening;

  listen({
    predicate: (action) => isRejected(action),
    effect: (action, api) => displayError(action as unknown as RejectedAction, api.dispatch),
  });

  listen({
    matcher: (action: UnknownAction) => login.fulfilled.match(action) || loginWithLegacyToken.fulfilled.match(action),
    effect: async (action, api) => {
      const session = (action as ReturnType<typeof login.fulfilled>).payload;
      try {
        await invoke(NATIVE_COMMANDS.LOGGER.SEND_INFO, {
          msg: `Info (F) - Login pbStandardLoginRes: ${loginForLog(session)}`,
        });
        await giveSessionToNative(session);
        await invoke(NATIVE_COMMANDS.SECURITY.ROLLBACK_FROM_RECOVERY_LOG);
      } catch (error) {
        await logOutAutomatically(api);
        void logError(`Failed to sync StandardLogin response with error: ${errorMessage(error)}`);
      }
    },
  });

  listen({
    actionCreator: refreshToken.fulfilled,
    effect: async (action, api) => {
      try {
        await invoke(NATIVE_COMMANDS.TOKEN.SET_ACCESS_TOKEN, { token: action.payload.accessToken });
      } catch (error) {
        await logOutAutomatically(api);
        void logError(`Failed to sync RefreshToken response with error: ${errorMessage(error)}`);
      }
    },
  });

  // The log writers stay: they end only when the application exits.
  listen({
    actionCreator: logout,
    effect: async () => {
      try {
        await invoke(NATIVE_COMMANDS.LOGGER.CLEAR_METADATA);
      } catch (error) {
        void logError(`Failed to sync GetActiveExams response with error: ${errorMessage(error)}`);
      }
    },
  });

  // The exam and student the following log lines belong to.
  listen({
    matcher: (action: UnknownAction) => startOnlineExam.fulfilled.match(action) || startUsbExam.fulfilled.match(action),
    effect: async (action) => {
      const { payload, meta } = action as ReturnType<typeof startUsbExam.fulfilled>;
      const studentId =
        'studentId' in payload ? payload.studentId : (meta.arg as unknown as { studentId: unknown }).studentId;
      try {
        await invoke(NATIVE_COMMANDS.LOGGER.INSERT_METADATA, { key: 'exam_id', value: String(meta.arg.examId) });
        await invoke(NATIVE_COMMANDS.LOGGER.INSERT_METADATA, { key: 'student_id', value: String(studentId) });
      } catch (error) {
        void logError(`Failed to sync GetActiveExams response with error: ${errorMessage(error)}`);
      }
    },
  });

  // Read at the time of the event, the path and the loaded exam decide what an error does.
  listen({
    actionCreator: lockdownErrorReported,
    effect: (action, api) =>
      (api.dispatch as AppDispatch)(handleLockdownError(action.payload, window.location.pathname)),
  });

  listen({
    actionCreator: editableFieldFocused,
    effect: (action, api) => clearClipboardOnFocus(action.payload, api.getState() as RootState),
  });

  listen({
    actionCreator: formOpened,
    effect: (action) => void logInfo(`Form opened: ${action.payload}.`),
  });

  return middleware;
}
