// Ending an exam: the hand-in online or to a USB drive, the lockdown stop after it, the exit, and
// what a lockdown error does to a running exam.

import { closeAllWebViews } from '../tools/webViewFlows';
import { handInOnlineExam } from '../backend/calls';
import { NATIVE_COMMANDS } from '../native/commands';
import { currentWindow, invoke } from '../native/bridge';
import { errorMessage } from '../native/errors';
import { stopLockdown } from '../native/lockdown';
import { clipped, limitedLines, logError, logInfo, logWarn } from '../native/log';
import { failingAfter, LOCAL_STEP_LIMIT_MS } from '../native/timeLimit';
import { stopProctoring } from '../proctoring/supervisor';
import type { AppThunk, FlowResources, RootState } from '../store';
import { answersCleared } from '../store/answers';
import { modalErrorRaised } from '../store/errors';
import { examCleared, examStatusSet, onlineHandInTriggered } from '../store/exam';
import { formClosed, formOpened } from '../store/forms';
import type { LockdownErrorKind } from '../store/lockdown';
import { questionsCleared } from '../store/questions';
import { timeLeftSet } from '../store/timer';
import { i18n } from '../i18n';
import { remoteSaveAllAnswers, saveExamDataToStorage } from './flows';
import { saveOpenDrawing } from './openDrawing';
import { lockdownFlags } from './start';

// The wait of the lockdown stop dialog before it stops the lockdown, and its limit.
export const LOCKDOWN_STOP_DELAY_MS = 2_000;
export const LOCKDOWN_STOP_TIMEOUT_MS = 60_000;

export const EXAM_PATHS = ['/exam', '/usb', '/demo'];

// The hand-in waits this long at most for the log upload after it, whose outcome does not count.
export const LOG_UPLOAD_WAIT_MS = 5_000;
// The longest the USB hand-in waits for the answer file to be written; then it counts as failed.
export const USB_WRITE_LIMIT_MS = 30_000;

export type LockdownStopOutcome = { kind: 'stopped' } | { kind: 'failed'; error: unknown } | { kind: 'timedOut' };

// The course of the lockdown stop dialog: `stop` begins LOCKDOWN_STOP_DELAY_MS after the dialog
// opens, and whichever comes first of its outcome and LOCKDOWN_STOP_TIMEOUT_MS is reported, once.
// The returned function cancels what has not happened yet.
export function runLockdownStop(stop: () => Promise<void>, report: (outcome: LockdownStopOutcome) => void): () => void {
  let settled = false;
  const settle = (outcome: LockdownStopOutcome) => {
    if (settled) return;
    settled = true;
    clearTimeout(limit);
    report(outcome);
  };
  const limit = setTimeout(() => settle({ kind: 'timedOut' }), LOCKDOWN_STOP_TIMEOUT_MS);
  const delay = setTimeout(
    () =>
      stop().then(
        () => settle({ kind: 'stopped' }),
        (error: unknown) => settle({ kind: 'failed', error }),
      ),
    LOCKDOWN_STOP_DELAY_MS,
  );
  return () => {
    settled = true;
    clearTimeout(limit);
    clearTimeout(delay);
  };
}

// "Handing in online": the periodic saving stops, every changed answer goes to the backend, then
// the hand-in itself; the logs are uploaded whatever its outcome. Throws what failed.
export const handInOnline =
  (path: string): AppThunk<Promise<void>> =>
  async (dispatch, getState) => {
    dispatch(examStatusSet('LOADING'));
    try {
      dispatch(onlineHandInTriggered());
      await failingAfter(invoke(NATIVE_COMMANDS.CLIPBOARD.CLEAR), LOCAL_STEP_LIMIT_MS, 'clear_clipboard');
      const current = getState().questions.currentItem;
      if (path === '/exam' && current) await dispatch(saveExamDataToStorage(current));
      const saved = await dispatch(remoteSaveAllAnswers());
      if (remoteSaveAllAnswers.rejected.match(saved)) throw new Error(saved.payload?.message ?? saved.error.message);
      await dispatch(handInAtBackend());
      dispatch(examStatusSet('SUCCESS'));
    } catch (error) {
      dispatch(examStatusSet('FAIL'));
      throw error;
    }
  };

// "exam/handInOnlineExam" with the aids the student used, then the log upload, waited for
// LOG_UPLOAD_WAIT_MS at most.
const handInAtBackend = (): AppThunk<Promise<void>> => async (dispatch, getState) => {
  const { examDetails: details, examDetailsSettings: settings } = getState().exam;
  if (!details) throw new Error('No exam to hand in');
  const result = await dispatch(
    handInOnlineExam({
      examId: details.examId,
      studentId: details.studentId,
      textToSpeechAccessed: settings?.textToSpeechAccessed ?? false,
      spellcheckAccessed: settings?.spellcheckAccessed ?? false,
      mp3Accessed: settings?.mp3Accessed ?? false,
      extendedTimeAccessed: settings?.extendedTimeAccessed ?? false,
      immersiveReaderAccessed: settings?.immersiveReaderAccessed ?? false,
    }),
  );
  const failure = handInOnlineExam.rejected.match(result)
    ? (result.payload?.message ?? result.error.message ?? '')
    : null;
  if (failure === null) void logInfo(`Exam ${details.examId} handed in online.`);
  else void logError(`Error handing in exam: ${failure}.`);
  await failingAfter(invoke(NATIVE_COMMANDS.LOGGER.STREAM_LOGS), LOG_UPLOAD_WAIT_MS, 'stream_logs').catch(
    () => undefined,
  );
  if (failure !== null) throw new Error(failure);
};

// The form after a finished hand-in: an open-book exam has no lockdown to stop.
const afterHandIn = (state: RootState) => (state.exam.examDetails?.openBook ? 'exitAppForm' : 'lockdownStopForm');

// The dialogs on the way to a hand-in, which its outcome replaces.
const HAND_IN_FORMS = ['handInForm', 'autoHandInExitAppForm', 'offlineHandInInfo', 'offlineHandInForced'];

// The online hand-in under way in a store: others that are asked for while it runs join it.
export interface HandInRun {
  ended: Promise<void>;
  // Whether its failure leaves the student no way back to the exam (the USB hand-in without
  // "Cancel"): so once the time is up or the lockdown failed, whoever started it.
  forced: boolean;
}

interface HandInRequest {
  path: string;
  forced: boolean;
  // The form that shows the exam handed in.
  handedIn: (state: RootState) => string;
}

const replaceHandInForms =
  (next: string): AppThunk =>
  (dispatch) => {
    for (const form of HAND_IN_FORMS) dispatch(formClosed(form));
    dispatch(formOpened(next));
  };

// Hands the exam in online, once however many ask: a hand-in asked for while one runs joins it.
// Its outcome replaces every hand-in dialog: `handedIn` of the state after success, the USB
// hand-in after a failure.
const handInOnce =
  ({ path, forced, handedIn }: HandInRequest): AppThunk<Promise<void>> =>
  (dispatch, getState, resources) => {
    if (resources.handIn) return joinHandIn(resources, forced);
    const run: HandInRun = { ended: Promise.resolve(), forced };
    resources.handIn = run;
    run.ended = (async () => {
      try {
        await dispatch(handInOnline(path));
        if (getState().exam.examDetails?.remoteProctoring) stopProctoring();
        dispatch(replaceHandInForms(handedIn(getState())));
      } catch (error) {
        void logWarn(`Online hand in failed: ${errorMessage(error)}.`);
        dispatch(replaceHandInForms(run.forced ? 'offlineHandInForced' : 'offlineHandInInfo'));
      } finally {
        resources.handIn = null;
      }
    })();
    return run.ended;
  };

// Joins the hand-in under way; a forced one takes the way back to the exam from its failure.
function joinHandIn({ handIn: run }: FlowResources, forced: boolean): Promise<void> {
  if (!run) return Promise.resolve();
  run.forced ||= forced;
  return run.ended;
}

// "Hand in exam" of the hand-in dialog and of the time-up dialog (`forced`: no way back to the
// exam, so the USB hand-in offers no "Cancel").
export const handIn =
  ({ forced, path }: { forced: boolean; path: string }): AppThunk<Promise<void>> =>
  async (dispatch, getState, resources) => {
    const state = getState();
    if (!resources.handIn) {
      if (state.exam.examDetails?.isDemoExam) return dispatch(replaceHandInForms('exitAppForm'));
      if (state.auth.status !== 'AUTHENTICATED' || !state.connectivity.isOnline)
        return dispatch(replaceHandInForms(forced ? 'offlineHandInForced' : 'offlineHandInInfo'));
    }
    await dispatch(handInOnce({ path, forced, handedIn: afterHandIn }));
  };

// The exam time has run out: a drawing left open is saved, and the time-up dialog asks for the
// hand-in, unless one is under way already, which the time-up joins.
export const timeRanOut = (): AppThunk => (dispatch, getState, resources) => {
  void logInfo(`Time limit reached. Exam ${getState().exam.examDetails?.examId} handed in automatically.`);
  saveOpenDrawing();
  if (resources.handIn) void joinHandIn(resources, true);
  else dispatch(formOpened('autoHandInExitAppForm'));
};

// The top bar's "Hand in exam": every web view closes first.
export const openHandIn = (): AppThunk<Promise<void>> => async (dispatch) => {
  await dispatch(closeAllWebViews());
  dispatch(formOpened('handInForm'));
};

// JSON text in which bigint values are plain JSON numbers with every digit: the answer file's ids
// are 64-bit numbers, which Number() would round past 2^53 (JSON.stringify refuses bigint).
export function jsonWithIntegers(value: unknown): string {
  if (typeof value === 'bigint') return value.toString();
  if (Array.isArray(value)) return `[${value.map((item) => jsonWithIntegers(item ?? null)).join(',')}]`;
  if (value !== null && typeof value === 'object') {
    const entries = Object.entries(value).filter(([, item]) => item !== undefined);
    return `{${entries.map(([key, item]) => `${JSON.stringify(key)}:${jsonWithIntegers(item)}`).join(',')}}`;
  }
  return JSON.stringify(value);
}

// The answer file of the USB hand-in: null when the exam, its settings or the e-mail is missing.
// The ids go from the exam's decimal texts into the file unrounded.
export function answerFile(state: RootState): { fileName: string; rawData: string } | null {
  const { examDetails: details, examDetailsSettings: settings } = state.exam;
  const email = state.auth.user?.email;
  if (!details || !settings || !email) return null;
  const studentId = BigInt(details.studentId);
  const record = {
    email,
    currentQuestion: 0,
    examRecord: {
      examId: BigInt(details.examId),
      textToSpeechAccessed: settings.textToSpeechAccessed ?? false,
      spellcheckAccessed: settings.spellcheckAccessed ?? false,
      mp3Accessed: settings.mp3Accessed ?? false,
      extendedTimeAccessed: settings.extendedTimeAccessed ?? false,
      immersiveReaderAccessed: settings.immersiveReaderAccessed ?? false,
      ...(studentId !== 0n ? { studentId } : {}),
    },
    textual: state.answers.textual,
    singleChoice: state.answers.singleChoice,
    multipleChoice: state.answers.multipleChoice,
    wordGap: state.answers.wordGap,
  };
  return { fileName: `${details.examId}-${email}-answers.qzr`, rawData: jsonWithIntegers(record) };
}

// Writes the answer file to the chosen drive; true only when it is there. A failure (no answer
// within USB_WRITE_LIMIT_MS among them) is shown, and the student stays in the dialog to try again
// or choose another drive.
export const handInToUsb =
  (form: string): AppThunk<Promise<boolean>> =>
  async (dispatch, getState) => {
    const state = getState();
    const file = answerFile(state);
    const diskId = state.usb.selectedDiskId;
    try {
      if (!file) throw new Error('The exam, its settings or the e-mail is missing');
      if (!diskId) throw new Error('No USB drive is chosen');
      await failingAfter(invoke(NATIVE_COMMANDS.IO.WRITE, { ids: [diskId], ...file }), USB_WRITE_LIMIT_MS, 'write');
    } catch (error) {
      void logError(`Error writing qzsr: ${errorMessage(error)}.`);
      dispatch(
        modalErrorRaised({
          id: NATIVE_COMMANDS.IO.WRITE,
          title: i18n.t('errors.title'),
          message: i18n.t('examFlow.usbWriteFailed'),
          source: 'usb/write',
        }),
      );
      return false;
    }
    void logInfo(`Exam ${state.exam.examDetails?.examId} handed in offline.`);
    dispatch(formClosed(form));
    dispatch(formOpened(afterHandIn(getState())));
    return true;
  };

// The exam state once the exam is over (the local copy stays).
export const clearExam = (): AppThunk => (dispatch) => {
  dispatch(questionsCleared());
  dispatch(answersCleared());
  dispatch(examCleared());
  dispatch(timeLeftSet(null));
};

// Stops the lockdown of the exam taken; settles with the outcome.
export const stopExamLockdown = (): AppThunk<Promise<void>> => (_, getState) => {
  const details = getState().exam.examDetails;
  return stopLockdown(lockdownFlags(details ?? { openBook: false, allowExternalPaste: false }));
};

// "Exit application": the log writers end, the session's log details go, the window closes. A step
// that gets no answer within LOCAL_STEP_LIMIT_MS fails the exit, which the student may try again.
export async function exitApp(): Promise<void> {
  try {
    void logInfo('App exited.');
    await failingAfter(invoke(NATIVE_COMMANDS.LOGGER.DROP_GUARDS), LOCAL_STEP_LIMIT_MS, 'drop_guards');
    await failingAfter(invoke(NATIVE_COMMANDS.LOGGER.CLEAR_METADATA), LOCAL_STEP_LIMIT_MS, 'clear_metadata');
    await failingAfter(currentWindow().close(), LOCAL_STEP_LIMIT_MS, 'the window close');
  } catch (error) {
    void logError(`Error handling exit app: ${errorMessage(error)}.`);
  }
}

const ENDING_FORMS = new Set(['lockdownStopForm', 'exitAppForm', 'exitWithRestartInstructionsForm']);

const LOCKDOWN_ERROR_TEXT: Record<LockdownErrorKind, string> = {
  critical: 'examFlow.lockdownCritical',
  actionRequired: 'examFlow.lockdownActionRequired',
  abort: 'examFlow.lockdownAborted',
};

const LOCKDOWN_ERROR_NAME: Record<LockdownErrorKind, string> = {
  critical: 'Critical lockdown error',
  actionRequired: 'Action required lockdown error',
  abort: 'Lockdown abort',
};

// Lockdown errors come from the native side, where any program of the user can report them: ten
// lines a minute in full, each with its detail cut short.
const LOCKDOWN_ERROR_LINES_PER_MINUTE = 10;
const logLockdownError = limitedLines('Lockdown errors', logError, { burst: LOCKDOWN_ERROR_LINES_PER_MINUTE });

// A lockdown error while an exam is loaded: on the exam page the exam is handed in and the
// lockdown stopped (without a connection it goes to a USB drive); elsewhere only the lockdown is
// stopped, unless it is the demo exam's, which never had one. Then the error is shown and logged.
export const handleLockdownError =
  ({ kind, message }: { kind: LockdownErrorKind; message: string }, path: string): AppThunk<Promise<void>> =>
  async (dispatch, getState, resources) => {
    const { exam, auth, connectivity, form } = getState();
    if (!exam.examDetails) return;
    if (resources.handIn) {
      // The hand-in under way deals with the lockdown, now with no way back to the exam.
      void joinHandIn(resources, true);
    } else if (form.open.some((open) => ENDING_FORMS.has(open.formName))) {
      // The lockdown stop after the hand-in deals with it: only the error is shown.
    } else if (path === '/exam' || path === '/usb') {
      saveOpenDrawing();
      if (auth.status !== 'AUTHENTICATED' || !connectivity.isOnline) {
        void logWarn('Online hand in failed: not online.');
        dispatch(replaceHandInForms('offlineHandInForced'));
      } else await dispatch(handInOnce({ path, forced: true, handedIn: () => 'lockdownStopForm' }));
    } else if (!exam.examDetails.isDemoExam) {
      await dispatch(stopExamLockdown()).catch((error: unknown) =>
        logError(`Lockdown stop operation is failed with error: ${errorMessage(error)}`),
      );
    }
    dispatch(
      modalErrorRaised({
        id: kind,
        title: i18n.t('errors.title'),
        message: i18n.t(LOCKDOWN_ERROR_TEXT[kind]),
        source: 'lockdown',
      }),
    );
    logLockdownError(`${LOCKDOWN_ERROR_NAME[kind]}: ${clipped(message)}`);
  };
