// The exam page's asynchronous work: loading questions and answers (merged with the local copy),
// saving answers to the backend and locally, and what happens when the student changes question.

import {
  getAnswers,
  getQuestions,
  remoteSaveMultipleChoiceAnswer,
  remoteSaveSingleChoiceAnswer,
  remoteSaveWordGapAnswer,
} from '../backend/calls';
import { CALL_LIMIT_MS } from '../backend/client';
import { demoExamInitialAnswers, getDemoExamQuestions } from '../demoExam';
import { NATIVE_COMMANDS } from '../native/commands';
import { invoke } from '../native/bridge';
import { errorMessage } from '../native/errors';
import { logError, logInfo, logWarn } from '../native/log';
import { withinLimit } from '../native/timeLimit';
import type { AppThunk, RootState } from '../store';
import { answersLoaded, deletedDrawingsRemoved, savedRemotely } from '../store/answers';
import { assignmentClientForSession, toActionError, type ActionError } from '../store/auth';
import { answeredSet, currentItemSet, questionsLoaded } from '../store/questions';
import { remainingTime, timeLeftSet } from '../store/timer';
import { readLocalCopy, saveLocalCopy, storeLatestQuestion } from './localCopies';
import { WEB_VIEW_TYPE } from '../store/trackedWebView';
import { PRIMARY_VIEW } from '../store/ui';
import { closeWebView } from '../tools/webViewFlows';
import { launchImmersiveReader } from '../tools/immersiveReader';
import {
  QUESTION_TYPES,
  isEmptyAnswer,
  mergeAnswers,
  normaliseAnswers,
  normaliseQuestions,
  shuffleQuestions,
  toAnswerMaps,
  toLoadedQuestions,
  type AnyAnswer,
  type OrderItem,
  type QuestionType,
  type TextualAnswer,
} from './model';
import { createAppAsyncThunk } from '../store/thunk';

// The three exam paths of the router.
export type ExamPath = '/exam' | '/usb' | '/demo';

export const loadQuestions = createAppAsyncThunk('questions/load', async (language: string | undefined, api) => {
  const details = api.getState().exam.examDetails;
  if (!details) return;
  if (details.isDemoExam) {
    const questions = await getDemoExamQuestions(language);
    if (questions) api.dispatch(questionsLoaded(normaliseQuestions(questions)));
    return;
  }
  const result = await api.dispatch(getQuestions(details.examId));
  if (getQuestions.rejected.match(result)) return api.rejectWithValue(result.payload ?? toActionError(result.error));
  const seed = Number(details.studentId) * Number(details.examId);
  api.dispatch(questionsLoaded(shuffleQuestions(toLoadedQuestions(result.payload), details, seed)));
});

// A question of the order without an answer entry: the loading fails.
export class MissingAnswerError extends Error {
  constructor(questionId: string) {
    super(`No answer entry for question ${questionId}`);
    this.name = 'MissingAnswerError';
  }
}

export const loadAnswers = createAppAsyncThunk('answers/load', async (_: void, api) => {
  const state = api.getState();
  const details = state.exam.examDetails;
  const email = state.auth.user?.email;
  if (!details || (!details.isDemoExam && !email)) return;
  if (details.isDemoExam) {
    api.dispatch(answersLoaded(normaliseAnswers(demoExamInitialAnswers())));
    api.dispatch(markAnswered());
    return;
  }
  const result = await api.dispatch(getAnswers({ examId: details.examId, studentId: details.studentId }));
  if (getAnswers.rejected.match(result)) return api.rejectWithValue(result.payload ?? toActionError(result.error));
  let local;
  try {
    local = await readLocalCopy(email!, details.examId);
  } catch (error) {
    void logWarn(`Could not read the stored answers: ${errorMessage(error)}`);
  }
  const answers = mergeAnswers(toAnswerMaps(result.payload), local?.answers);
  for (const item of api.getState().questions.order)
    if (!answers[item.questionType][item.questionId])
      return api.rejectWithValue(toActionError(new MissingAnswerError(item.questionId)));
  api.dispatch(answersLoaded(answers));
  api.dispatch(timeLeftSet(local?.timeLeft ?? details.duration));
  api.dispatch(markAnswered());
});

// Every question's answered flag from its loaded answer.
export const markAnswered = (): AppThunk => (dispatch, getState) => {
  const { questions, answers } = getState();
  for (const item of questions.order)
    dispatch(
      answeredSet({
        type: item.questionType,
        questionId: item.questionId,
        answered: !isEmptyAnswer(item.questionType, answers[item.questionType][item.questionId]),
      }),
    );
};

// The record `save_textual_answer_stream` takes: exactly the keys its reader accepts.
export function textualAnswerRecord(examId: string, studentId: string, answer: TextualAnswer) {
  return {
    examId,
    studentId,
    answer: {
      questionId: answer.questionId,
      answerBlocks: answer.answerBlocks.map(({ blockId, type, body, wordCount }) => ({
        blockId,
        type,
        body,
        wordCount,
      })),
      version: answer.version,
      ...(answer.updatedAt ? { updatedAt: answer.updatedAt } : {}),
    },
  };
}

// A textual answer is saved through the native side, because its backend call is a client stream
// that gRPC-Web cannot make (there the network manager retries, then the command once more); the
// other three kinds go from the page straight to the backend (src/backend/calls.ts).
export const remoteSaveTextualAnswer = createAppAsyncThunk(
  'answers/remoteSaveTextualAnswer',
  async (args: { examId: string; studentId: string; answer: TextualAnswer }, api) => {
    try {
      await assignmentClientForSession(api);
      await invoke(NATIVE_COMMANDS.SAVE_ANSWERS.TEXTUAL, {
        textualAnswer: textualAnswerRecord(args.examId, args.studentId, args.answer),
      });
      return null;
    } catch (error) {
      return api.rejectWithValue(toActionError(error));
    }
  },
);

const saveTimedOut = (item: OrderItem, waitedFor: string): ActionError => ({
  name: 'TimeoutError',
  message: `The save of question ${item.questionId} waited ${CALL_LIMIT_MS / 1000} s for ${waitedFor}`,
});

// Sends one answer when it is marked changed; the reply clears the mark only when the answer has
// not changed since the version sent. The saves of one answer run one after another, each reading
// the answer when its turn comes, so the backend receives its versions in the order they were made.
// A page call ends within its own limit, and the next save goes on. The native side's save cannot
// be stopped (and may retry), so a textual save's caller waits at most CALL_LIMIT_MS for its turn
// and as long for its answer: past either it fails, its answer stays marked, and a save whose
// turn has not come is never sent. Settles with the failed save's error, or null when nothing
// failed.
export const saveAnswerRemotely =
  (item: OrderItem): AppThunk<Promise<ActionError | null>> =>
  (dispatch, _, { answerSaves }) => {
    const waitAtMost = <T>(promise: Promise<T>, late: () => T): Promise<T> =>
      item.questionType === 'textual' ? withinLimit(promise, CALL_LIMIT_MS, late) : promise;
    const before = answerSaves.get(item.questionId) ?? Promise.resolve();
    const turn = waitAtMost(
      before.then(() => true),
      () => false,
    );
    const sent = turn.then((came) => (came ? dispatch(sendAnswer(item)) : saveTimedOut(item, 'the save before it')));
    const settled = Promise.allSettled([before, sent]).then(() => undefined);
    answerSaves.set(item.questionId, settled);
    void settled.then(() => {
      if (answerSaves.get(item.questionId) === settled) answerSaves.delete(item.questionId);
    });
    return turn.then((came) => (came ? waitAtMost(sent, () => saveTimedOut(item, 'its answer')) : sent));
  };

const sendAnswer =
  (item: OrderItem): AppThunk<Promise<ActionError | null>> =>
  async (dispatch, getState) => {
    const state = getState();
    const details = state.exam.examDetails;
    const answer = state.answers[item.questionType][item.questionId] as AnyAnswer | undefined;
    const meta = state.answers.answersMetaData[item.questionId];
    if (!details || !answer || !meta?.changed) return null;
    const exam = { examId: details.examId, studentId: details.studentId, questionId: item.questionId };
    let result;
    switch (item.questionType) {
      case 'textual':
        result = await dispatch(
          remoteSaveTextualAnswer({
            examId: details.examId,
            studentId: details.studentId,
            answer: answer as TextualAnswer,
          }),
        );
        break;
      case 'singleChoice':
        result = await dispatch(
          remoteSaveSingleChoiceAnswer({
            ...exam,
            selectedOption: (answer as { selectedOption: string }).selectedOption,
          }),
        );
        break;
      case 'multipleChoice':
        result = await dispatch(
          remoteSaveMultipleChoiceAnswer({
            ...exam,
            selectedOptions: (answer as { selectedOptions: string[] }).selectedOptions,
          }),
        );
        break;
      case 'wordGap':
        result = await dispatch(
          remoteSaveWordGapAnswer({
            ...exam,
            gapEntries: (answer as { gapEntries: { id: string; phrase: string }[] }).gapEntries,
          }),
        );
        break;
    }
    if (result.meta.requestStatus !== 'fulfilled')
      return (result.payload as ActionError | undefined) ?? toActionError((result as { error?: unknown }).error);
    dispatch(savedRemotely({ type: item.questionType, questionId: item.questionId, revision: meta.revision }));
    void logInfo(`Remote save successful for: ${item.questionType} question with id ${item.questionId}.`);
    return null;
  };

// Every changed answer at once (the online hand-in); the first failure fails it. Each failed
// save has been shown already, so the error display passes this one on.
export const remoteSaveAllAnswers = createAppAsyncThunk('answers/remoteSaveAllAnswers', async (_: void, api) => {
  const { answers } = api.getState();
  const items: OrderItem[] = [];
  for (const questionType of QUESTION_TYPES)
    for (const questionId of Object.keys(answers[questionType]))
      if (answers.answersMetaData[questionId]?.changed) items.push({ questionId, questionType });
  const failures = await Promise.all(items.map((item) => api.dispatch(saveAnswerRemotely(item))));
  const failure = failures.find((error) => error !== null);
  if (failure) return api.rejectWithValue(failure);
});

// The local copy of the answer on screen and the remaining time; a failure is only logged.
export const saveExamDataToStorage = createAppAsyncThunk(
  'exam/saveExamDataToStorage',
  async (item: OrderItem | null, api) => {
    const state = api.getState();
    const email = state.auth.user?.email;
    const examId = state.exam.examDetails?.examId;
    if (!email || examId === undefined) return;
    const value = item ? (state.answers[item.questionType][item.questionId] as AnyAnswer | undefined) : undefined;
    try {
      await saveLocalCopy({
        email,
        examId: String(examId),
        answer: item && value ? { type: item.questionType, questionId: item.questionId, value } : undefined,
        timeLeft: remainingTime(state.timer),
      });
    } catch (error) {
      void logError(`Could not store the answer: ${errorMessage(error)}`);
    }
  },
);

// Whether answers of this path go to the backend now: online and logged in, on "/exam" or "/usb".
// A session that ended during the exam leaves the answers to the local copy and the USB hand-in.
export function savesRemotely(state: RootState, path: ExamPath): boolean {
  if (!state.connectivity.isOnline || state.auth.status !== 'AUTHENTICATED') return false;
  return path === '/exam' || path === '/usb';
}

// The saving of the answer on screen: removed drawings leave it, then it goes to the backend
// (when this path saves there) and to the local copy (except on the demo exam).
export const saveCurrentAnswer =
  (item: OrderItem, path: ExamPath): AppThunk<Promise<void>> =>
  async (dispatch, getState) => {
    if (item.questionType === 'textual') dispatch(deletedDrawingsRemoved(item.questionId));
    const saves: Promise<unknown>[] = [];
    if (savesRemotely(getState(), path)) saves.push(dispatch(saveAnswerRemotely(item)));
    if (path !== '/demo') saves.push(dispatch(saveExamDataToStorage(item)));
    await Promise.all(saves);
  };

// The answer on screen is saved this often while the exam page shows it.
export const PERIODIC_SAVE_MS = 30_000;

// Saves the answer on screen every PERIODIC_SAVE_MS until the returned function is called.
export const saveCurrentAnswerPeriodically =
  (item: OrderItem, path: ExamPath): AppThunk<() => void> =>
  (dispatch) => {
    const timer = setInterval(() => void dispatch(saveCurrentAnswer(item, path)), PERIODIC_SAVE_MS);
    return () => clearInterval(timer);
  };

// Moves to another question (or, with null, to the exam information).
export const openItem =
  (next: OrderItem | null, path: ExamPath): AppThunk<Promise<void>> =>
  async (dispatch, getState) => {
    const state = getState();
    const leaving = state.questions.currentItem;
    // An online resource belongs to its question; external tools stay open.
    if (state.webView.props?.webViewType === WEB_VIEW_TYPE.ONLINE_RESOURCE) void dispatch(closeWebView());
    if (next) void storeLatestQuestion(next).catch(() => undefined);
    dispatch(currentItemSet(next));
    // The reader on screen follows the student to the new item.
    if (state.ui.activeToolsScreens.primary?.view === PRIMARY_VIEW.IMMERSIVE_READER)
      void dispatch(launchImmersiveReader('question'));
    if (!state.exam.examDetails?.allowExternalPaste)
      void invoke(NATIVE_COMMANDS.CLIPBOARD.CLEAR).catch(() => undefined);
    if (next) void logInfo(`Question ${next.questionId} accessed.`);
    if (leaving) await dispatch(saveCurrentAnswer(leaving, path));
  };

export type { QuestionType };
