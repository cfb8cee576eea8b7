// Starting an exam: online (with the lockdown and the start at the backend), the demo exam (no
// lockdown, no backend) and an exam from a USB drive (its file read from the drive). Each start
// first clears the clipboard and switches the keyboard layout, and ends by removing old local
// copies of answers.

import { startOnlineExam, startUsbExam } from '../backend/calls';
import { getDemoExamDetails, getDemoExamSettings } from '../demoExam';
import { EXAM_FILE_PATTERN, NATIVE_COMMANDS } from '../native/commands';
import { invoke } from '../native/bridge';
import { errorMessage } from '../native/errors';
import { startLockdown, stopLockdown } from '../native/lockdown';
import { logError, logInfo, logWarn } from '../native/log';
import { failingAfter, LOCAL_STEP_LIMIT_MS } from '../native/timeLimit';
import type { AppThunk } from '../store';
import { answersLoaded } from '../store/answers';
import { toActionError, userEmailSet, type ActionError } from '../store/auth';
import { examOpened, examStatusSet, type ExamDetails } from '../store/exam';
import { applyKeyboardLayout } from '../store/examSettings';
import { questionsLoaded } from '../store/questions';
import { timeLeftSet } from '../store/timer';
import { usbExamsRead, usbExamsUnreadable, type UsbExam } from '../store/usb';
import { loadAnswers, loadQuestions, markAnswered } from './flows';
import { readLocalCopy, removeOldLocalCopies } from './localCopies';
import { mergeAnswers } from './model';
import { parseExamFile } from './startUsbFile';
import { createAppAsyncThunk } from '../store/thunk';
import { modalErrorRaised } from '../store/errors';
import { i18n } from '../i18n';

// A failed backend call of a start, with the error the error display has shown.
export class StartError extends Error {
  constructor(error: ActionError) {
    super(error.message);
    this.name = error.name || 'StartError';
  }
}

// The lockdown of an exam: full unless the exam is open-book, with the clipboard allowed when
// the exam allows pasting from outside.
export const lockdownFlags = (details: Pick<ExamDetails, 'openBook' | 'allowExternalPaste'>) => ({
  lockdown: !details.openBook,
  clipboard: details.allowExternalPaste,
});

// The demo exam opened in the given language, started now.
export async function demoExamOpened(language: string) {
  const details = await getDemoExamDetails(language);
  const settings = await getDemoExamSettings(language);
  if (!details || !settings) return null;
  const examDetails = {
    ...details,
    examId: String(details.examId),
    studentId: String(details.studentId),
    orgId: '0',
    isDemoExam: true,
  } as unknown as ExamDetails;
  return examOpened({ details: examDetails, settings });
}

const loadExamContent =
  (language: string): AppThunk<Promise<void>> =>
  async (dispatch) => {
    const questions = await dispatch(loadQuestions(language));
    if (loadQuestions.rejected.match(questions)) throw new StartError(questions.payload ?? toError(questions.error));
    const answers = await dispatch(loadAnswers());
    if (loadAnswers.rejected.match(answers)) throw new StartError(answers.payload ?? toError(answers.error));
  };

const toError = (error: { name?: string; message?: string }): ActionError => ({
  name: error.name ?? 'Error',
  message: error.message ?? '',
});

// "exam/startOnlineExam": the demo exam from its module; any other exam under the lockdown, then
// at the backend. A backend failure once the lockdown is in force ends the lockdown again.
const startOnline =
  (language: string): AppThunk<Promise<void>> =>
  async (dispatch, getState) => {
    const details = getState().exam.examDetails;
    if (!details) return;
    if (details.isDemoExam) {
      const opened = await demoExamOpened(language);
      if (!opened) throw new Error('The demo exam could not be loaded');
      dispatch(opened);
      await dispatch(loadExamContent(language));
      dispatch(timeLeftSet(getState().exam.examDetails?.duration ?? null));
      return;
    }
    const flags = lockdownFlags(details);
    await startLockdown({ orgId: Number(details.orgId), studentId: Number(details.studentId), ...flags });
    try {
      const started = await dispatch(startOnlineExam({ examId: details.examId, studentId: details.studentId }));
      if (startOnlineExam.rejected.match(started)) throw new StartError(started.payload ?? toError(started.error));
      const settings = { ...started.payload, studentStartTime: started.payload.confirmedStartTime ?? undefined };
      dispatch(examOpened({ details: { ...details, studentStartTime: started.payload.confirmedStartTime }, settings }));
      await dispatch(loadExamContent(language));
    } catch (error) {
      await stopLockdown(flags).catch((stopError: unknown) =>
        logError(`Lockdown stop operation is failed with error: ${errorMessage(stopError)}`),
      );
      throw error;
    }
  };

async function purgeOldLocalCopies(): Promise<void> {
  await removeOldLocalCopies().catch((error: unknown) =>
    logWarn(`Could not remove old stored answers: ${errorMessage(error)}`),
  );
}

// Runs a start between the exam's status changes: LOADING, then SUCCESS once the old local copies
// are purged, or FAIL with the error logged. True once the exam has started.
const startWithStatus =
  (start: AppThunk<Promise<void>>): AppThunk<Promise<boolean>> =>
  async (dispatch) => {
    dispatch(examStatusSet('LOADING'));
    try {
      await dispatch(start);
      await purgeOldLocalCopies();
      dispatch(examStatusSet('SUCCESS'));
      return true;
    } catch (error) {
      dispatch(examStatusSet('FAIL'));
      void logError(`Error starting exam: ${errorMessage(error)}.`);
      return false;
    }
  };

// The start dialogs' "Start Exam": true once the exam has started. A clipboard that is not
// emptied within LOCAL_STEP_LIMIT_MS fails the start.
export const startExamOnline = (language: string): AppThunk<Promise<boolean>> =>
  startWithStatus(async (dispatch, getState) => {
    await failingAfter(invoke(NATIVE_COMMANDS.CLIPBOARD.CLEAR), LOCAL_STEP_LIMIT_MS, 'clear_clipboard');
    await applyKeyboardLayout();
    await dispatch(startOnline(language));
    void logInfo(`Exam ${getState().exam.examDetails?.examId} started online.`);
  });

// "exam/startUsbExam": the chosen exam file, started at the backend when logged in (which gives
// the student id and the settings), its answers merged with the local copy, then the lockdown.
const startUsb =
  (exam: UsbExam, email: string): AppThunk<Promise<void>> =>
  async (dispatch, getState) => {
    const file = exam.examDetails;
    let details: ExamDetails = { ...file, studentId: '0' };
    let settings = exam.examDetailsSettings;
    if (getState().auth.status === 'AUTHENTICATED') {
      const started = await dispatch(startUsbExam({ examId: file.examId, email }));
      if (startUsbExam.rejected.match(started)) throw new StartError(started.payload ?? toError(started.error));
      details = { ...file, studentId: started.payload.studentId };
      settings = started.payload;
    }
    dispatch(examOpened({ details, settings }));
    dispatch(questionsLoaded({ ...exam.questions, questionImages: exam.questionImages }));
    let local;
    try {
      local = await readLocalCopy(email, file.examId);
    } catch (error) {
      void logWarn(`Could not read the stored answers: ${errorMessage(error)}`);
    }
    // A copy: the file's answers are frozen in the state, and loading fills in empty blocks.
    dispatch(answersLoaded(structuredClone(mergeAnswers(exam.answers, local?.answers))));
    dispatch(markAnswered());
    dispatch(timeLeftSet(file.duration));
    await startLockdown({ orgId: Number(file.orgId), studentId: Number(file.studentId), ...lockdownFlags(file) });
  };

// "Start Exam" of the e-mail confirmation: true once the exam has started.
export const startExamFromUsb = (email: string): AppThunk<Promise<boolean>> =>
  startWithStatus(async (dispatch, getState) => {
    dispatch(userEmailSet(email));
    await applyKeyboardLayout();
    const { exams, selectedExamId } = getState().usb;
    const exam = selectedExamId === null ? undefined : exams[selectedExamId];
    if (!exam) throw new Error('No exam file is chosen');
    await dispatch(startUsb(exam, email));
    void logInfo(`Exam ${exam.examDetails.examId} started from USB.`);
  });

// "usb/readToQZE": the exam files of every known drive, by exam id. A file that does not parse
// is left out. A failed read keeps the list as it was; it is logged and shown with the native
// side's reason, which names the file that could not be read (one such file fails the whole read,
// and only its name tells the student which file to take away).
export const readUsbExams = createAppAsyncThunk('usb/readToQZE', async (_: void, api) => {
  const ids = Object.keys(api.getState().device.disks);
  let files: [string, string][] | null = [];
  try {
    if (ids.length)
      files = await invoke<[string, string][]>(NATIVE_COMMANDS.IO.READ_TO_QZE, { ids, pattern: EXAM_FILE_PATTERN });
  } catch (error) {
    const reason = errorMessage(error);
    void logError(`The exam files on the USB drives could not be read: ${reason}`);
    api.dispatch(usbExamsUnreadable(reason));
    api.dispatch(
      modalErrorRaised({
        id: NATIVE_COMMANDS.IO.READ_TO_QZE,
        title: i18n.t('errors.title'),
        message: i18n.t('examFlow.usbReadFailed', { reason }),
        source: 'usb/readToQZE',
      }),
    );
    return api.rejectWithValue(toActionError(error));
  }
  const exams: Record<string, UsbExam> = {};
  for (const [name, content] of files ?? []) {
    try {
      const exam = parseExamFile(content);
      exams[exam.examDetails.examId] = exam;
    } catch (error) {
      void logWarn(`The exam file ${name} could not be read: ${errorMessage(error)}`);
    }
  }
  api.dispatch(usbExamsRead(exams));
});
