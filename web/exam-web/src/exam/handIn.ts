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
import { examCleared, examHandedIn, examStatusSet, onlineHandInTriggered } from '../store/exam';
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
// Longer than the native side's own limits on a write (30 s, then 10 s more for a rename under way,
// after which a write it reports as failed never lands), so that the page hears how the write
// ended instead of calling failed a write that then lands.
export const USB_WRITE_LIMIT_MS = 50_000;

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

// "Handing in online": the periodic saving stops, the clipboard is emptied, every changed answer
// goes to the backend, then the hand-in itself; the logs are uploaded whatever its outcome. Throws
// what failed. Emptying the clipboard is best effort, as the log upload is: when it fails or gets
// no answer within LOCAL_STEP_LIMIT_MS, that is logged and the hand-in goes on.
export const handInOnline =
  (path: string): AppThunk<Promise<void>> =>
  async (dispatch, getState) => {
    dispatch(examStatusSet('LOADING'));
    try {
      dispatch(onlineHandInTriggered());
      await failingAfter(invoke(NATIVE_COMMANDS.CLIPBOARD.CLEAR), LOCAL_STEP_LIMIT_MS, 'clear_clipboard').catch(
        (error: unknown) => void logWarn(`The clipboard was not cleared: ${errorMessage(error)}.`),
      );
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

// The hand-in under way in a store, online or to a drive: others that are asked for while it runs
// join it.
export interface HandInRun {
  ended: Promise<void>;
  // Whether its failure leaves the student no way back to the exam (the USB hand-in without
  // "Cancel"): so once the time is up or the lockdown failed, whoever started it.
  forced: boolean;
}

const replaceHandInForms =
  (next: string): AppThunk =>
  (dispatch) => {
    for (const form of HAND_IN_FORMS) dispatch(formClosed(form));
    dispatch(formOpened(next));
  };

// The exam is handed in, for good: `next`, the form that shows it, replaces every hand-in dialog.
const handedIn =
  (next: string): AppThunk =>
  (dispatch) => {
    dispatch(examHandedIn());
    dispatch(replaceHandInForms(next));
  };

// What a request for the hand-in meets instead of starting one: the exam handed in already, after
// which nothing starts again, or the hand-in under way, which it joins (a `forced` request takes
// the way back to the exam from that one's failure). Null when neither: the request may start one.
function earlierHandIn(state: RootState, resources: FlowResources, forced: boolean): Promise<void> | null {
  if (state.exam.handedIn) return Promise.resolve();
  const run = resources.handIn;
  if (!run) return null;
  run.forced ||= forced;
  return run.ended;
}

// Runs `work` as the hand-in under way in the store of `resources`, until it ends.
function runHandIn(resources: FlowResources, forced: boolean, work: (run: HandInRun) => Promise<void>): Promise<void> {
  const run: HandInRun = { ended: Promise.resolve(), forced };
  resources.handIn = run;
  run.ended = work(run).finally(() => {
    resources.handIn = null;
  });
  return run.ended;
}

interface HandInRequest {
  path: string;
  forced: boolean;
  // The form that shows the exam handed in.
  next: (state: RootState) => string;
}

// Hands the exam in online, once however many ask: a hand-in asked for while one runs joins it.
// Its outcome replaces every hand-in dialog: `next` of the state after success, the USB hand-in
// after a failure.
const handInOnce =
  ({ path, forced, next }: HandInRequest): AppThunk<Promise<void>> =>
  (dispatch, getState, resources) =>
    earlierHandIn(getState(), resources, forced) ??
    runHandIn(resources, forced, async (run) => {
      try {
        await dispatch(handInOnline(path));
        if (getState().exam.examDetails?.remoteProctoring) stopProctoring();
        dispatch(handedIn(next(getState())));
      } catch (error) {
        void logWarn(`Online hand in failed: ${errorMessage(error)}.`);
        dispatch(replaceHandInForms(run.forced ? 'offlineHandInForced' : 'offlineHandInInfo'));
      }
    });

// "Hand in exam" of the hand-in dialog and of the time-up dialog (`forced`: no way back to the
// exam, so the USB hand-in offers no "Cancel").
export const handIn =
  ({ forced, path }: { forced: boolean; path: string }): AppThunk<Promise<void>> =>
  async (dispatch, getState, resources) => {
    const state = getState();
    const earlier = earlierHandIn(state, resources, forced);
    if (earlier) return earlier;
    if (state.exam.examDetails?.isDemoExam) return dispatch(handedIn('exitAppForm'));
    if (state.auth.status !== 'AUTHENTICATED' || !state.connectivity.isOnline)
      return dispatch(replaceHandInForms(forced ? 'offlineHandInForced' : 'offlineHandInInfo'));
    await dispatch(handInOnce({ path, forced, next: afterHandIn }));
  };

// The exam time has run out: a drawing left open is saved, and the time-up dialog asks for the
// hand-in, unless one is under way already, which the time-up joins. Once the exam is handed in,
// its time concerns nothing.
export const timeRanOut = (): AppThunk => (dispatch, getState, resources) => {
  const state = getState();
  if (state.exam.handedIn) return;
  void logInfo(`Time limit reached. Exam ${state.exam.examDetails?.examId} handed in automatically.`);
  saveOpenDrawing();
  if (!earlierHandIn(state, resources, true)) dispatch(formOpened('autoHandInExitAppForm'));
};

// The top bar's "Hand in exam": every web view closes first, then the hand-in dialog opens, unless
// the hand-in has been asked for meanwhile (the time ran out), is under way or is over.
export const openHandIn = (): AppThunk<Promise<void>> => async (dispatch, getState, resources) => {
  const asked = () => {
    const { exam, form } = getState();
    return (
      exam.handedIn || resources.handIn !== null || form.open.some((open) => HAND_IN_FORMS.includes(open.formName))
    );
  };
  if (asked()) return;
  await dispatch(closeAllWebViews());
  if (!asked()) dispatch(formOpened('handInForm'));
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

// The USB hand-in from `form`: writes the answer file to the chosen drive, as the hand-in under
// way, which a time-up or a lockdown error joins; true only when the file is there. A failure (no
// answer within USB_WRITE_LIMIT_MS among them) is logged and shown, and the student stays with the
// drives to try again or choose another, with no way back to the exam once one of those has joined.
export const handInToUsb =
  (form: string): AppThunk<Promise<boolean>> =>
  async (dispatch, getState, resources) => {
    const earlier = earlierHandIn(getState(), resources, false);
    if (earlier) {
      await earlier;
      return getState().exam.handedIn;
    }
    const forced = 'offlineHandInForced';
    let written = false;
    await runHandIn(resources, form === forced, async (run) => {
      try {
        await writeAnswerFile(getState());
        written = true;
      } catch (error) {
        void logError(`Error writing qzsr: ${errorMessage(error)}.`);
        if (run.forced && form !== forced) dispatch(replaceHandInForms(forced));
        // Over the dialog, which the line above may have opened again.
        dispatch(
          modalErrorRaised({
            id: NATIVE_COMMANDS.IO.WRITE,
            title: i18n.t('errors.title'),
            message: i18n.t('examFlow.usbWriteFailed'),
            source: 'usb/write',
          }),
        );
        return;
      }
      void logInfo(`Exam ${getState().exam.examDetails?.examId} handed in offline.`);
      dispatch(handedIn(afterHandIn(getState())));
    });
    return written;
  };

// Writes the answer file of `state` to the chosen drive; throws what failed.
async function writeAnswerFile(state: RootState): Promise<void> {
  const file = answerFile(state);
  const diskId = state.usb.selectedDiskId;
  if (!file) throw new Error('The exam, its settings or the e-mail is missing');
  if (!diskId) throw new Error('No USB drive is chosen');
  await failingAfter(invoke(NATIVE_COMMANDS.IO.WRITE, { ids: [diskId], ...file }), USB_WRITE_LIMIT_MS, 'write');
}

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
// that fails (no answer within LOCAL_STEP_LIMIT_MS among them) is logged, and the next is tried all
// the same: closing the window does not depend on the log. When the window does not close, the
// student is told and may try again.
export const exitApp = (): AppThunk<Promise<void>> => async (dispatch) => {
  void logInfo('App exited.');
  await exitStep('drop_guards', () => invoke(NATIVE_COMMANDS.LOGGER.DROP_GUARDS));
  await exitStep('clear_metadata', () => invoke(NATIVE_COMMANDS.LOGGER.CLEAR_METADATA));
  if (await exitStep('the window close', () => currentWindow().close())) return;
  dispatch(
    modalErrorRaised({
      id: 'exit',
      title: i18n.t('errors.title'),
      message: i18n.t('errors.tryAgain'),
      source: 'exit',
    }),
  );
};

// One step of the exit, waited for LOCAL_STEP_LIMIT_MS at most: whether it succeeded.
async function exitStep(what: string, step: () => Promise<unknown>): Promise<boolean> {
  try {
    await failingAfter(step(), LOCAL_STEP_LIMIT_MS, what);
    return true;
  } catch (error) {
    void logError(`Error handling exit app: ${errorMessage(error)}.`);
    return false;
  }
}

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
// stopped, unless it is the demo exam's, which never had one. A hand-in under way deals with the
// lockdown, now with no way back to the exam, and after a finished one the lockdown stop does.
// Then the error is shown and logged.
export const handleLockdownError =
  ({ kind, message }: { kind: LockdownErrorKind; message: string }, path: string): AppThunk<Promise<void>> =>
  async (dispatch, getState, resources) => {
    const state = getState();
    if (!state.exam.examDetails) return;
    if (!earlierHandIn(state, resources, true)) await dispatch(endExamAfterLockdownError(path));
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

// What a lockdown error does to the exam when no hand-in has begun: hands it in from the exam page,
// else stops the lockdown.
const endExamAfterLockdownError =
  (path: string): AppThunk<Promise<void>> =>
  async (dispatch, getState) => {
    const { exam, auth, connectivity } = getState();
    if (path === '/exam' || path === '/usb') {
      saveOpenDrawing();
      if (auth.status !== 'AUTHENTICATED' || !connectivity.isOnline) {
        void logWarn('Online hand in failed: not online.');
        dispatch(replaceHandInForms('offlineHandInForced'));
      } else await dispatch(handInOnce({ path, forced: true, next: () => 'lockdownStopForm' }));
    } else if (!exam.examDetails?.isDemoExam) {
      await dispatch(stopExamLockdown()).catch(
        (error: unknown) => void logError(`Lockdown stop operation is failed with error: ${errorMessage(error)}`),
      );
    }
  };
