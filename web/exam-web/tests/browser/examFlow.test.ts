// An exam from start to exit in Chromium against the fake native side and the fake assignment
// service: the online, USB and demo starts with their native calls in order, the online and USB
// hand-ins, the time-up dialog, the lockdown stop with its limits, the exit and the lockdown
// errors. Playwright's clock drives the timers.

import { describe, expect, it } from 'vitest';
import type { Locator, Page } from 'playwright-core';
import { ConnectError, Code } from '@connectrpc/connect';
import { create, toJson } from '@bufbuild/protobuf';
import { timestampFromDate } from '@bufbuild/protobuf/wkt';
import { ExamDetailsSchema, StartOnlineExamResponseSchema } from '../../src/gen/assignment/exam/v1/exam_pb';
import { GetQuestionsResponseSchema } from '../../src/gen/assignment/question/v1/question_pb';
import { GetAnswersResponseSchema } from '../../src/gen/assignment/answer/v1/answer_pb';
import type { FakeBridgeConfig, FakeReply } from '../fake-bridge';
import {
  browserSuite,
  loadedExamDetails,
  openApp,
  pauseClock,
  PERMITTED,
  screenshot,
  waitForBackend,
  type AppPage,
} from './harness';
import type { ExamDetails } from '../../src/store/exam';

const suite = browserSuite();

const LOCKDOWN = {
  RUN: 'plugin:lockdown-lite|run_all',
  STOP: 'plugin:lockdown-lite|stop_all',
  CLEAR_CLIPBOARD: 'plugin:lockdown-lite|clear_clipboard',
};
const LAYOUTS = {
  GET: 'plugin:keyboard-layout|get_keyboard_layouts',
  SET: 'plugin:keyboard-layout|set_keyboard_layout',
};
const READ_TO_QZE = 'plugin:io|read_to_qze';
const WRITE = 'plugin:io|write';
const CLOSE_WINDOW = 'plugin:window|close';

// Two layouts with the id "fi": the first entry counts, so "us" is the last active one.
const KEYBOARD_LAYOUTS = [
  { id: 'us', active: true, description: 'U.S.' },
  { id: 'fi', active: false, description: 'Finnish' },
  { id: 'fi', active: true, description: 'Finnish again' },
];
const native = (answers: Record<string, FakeReply> = {}): FakeBridgeConfig => ({
  platform: 'linux',
  answers: {
    check_update: { ok: null },
    check_version_deprecation: { ok: false },
    [LAYOUTS.GET]: { ok: KEYBOARD_LAYOUTS },
    ...answers,
  },
});

// The native calls of the exam's flow, in order, without log lines and subscriptions of others.
const FLOW = new Set([
  LOCKDOWN.RUN,
  LOCKDOWN.STOP,
  LOCKDOWN.CLEAR_CLIPBOARD,
  LAYOUTS.GET,
  LAYOUTS.SET,
  READ_TO_QZE,
  WRITE,
  CLOSE_WINDOW,
  'listen lockdown_started',
  'listen lockdown_stopped',
  'insert_metadata',
  'close_all_webviews',
  'stream_logs',
  'drop_guards',
  'clear_metadata',
]);
async function flow(app: AppPage, from = 0): Promise<string[]> {
  return (await app.commands()).slice(from).filter((command) => FLOW.has(command));
}
async function waitForCalls(app: AppPage, command: string, count: number) {
  await app.page.waitForFunction(
    ([wanted, n]) => globalThis.__VK_FAKE__.calls.filter((call) => call.cmd === wanted).length >= n,
    [command, count] as const,
    { timeout: 20_000 },
  );
}
const dialog = (page: Page, name: string) => page.getByRole('dialog', { name });
const setAnswer = (app: AppPage, command: string, reply: FakeReply) =>
  app.page.evaluate(([c, r]) => (globalThis.__VK_FAKE__.answers[c] = r), [command, reply] as const);

const FAR = '2099-01-01T00:00:00.000Z';
const USER = { firstName: 'Ada', lastName: 'Lovelace', email: 'ada@school.example' };
const ONLINE = { connectionStatus: 'STABLE', isOnline: true, successes: 3, failures: 0 };
const AUTH = {
  status: 'AUTHENTICATED',
  errorMessage: null,
  accessToken: 'access',
  refreshToken: 'refresh',
  accessTokenExpiresAt: FAR,
  refreshTokenExpiresAt: FAR,
  user: USER,
};

const EXAM_ID = 101n;
const QUESTION = 11n;
const CHOICE = 12n;
const QUESTIONS = {
  order: [
    { questionId: QUESTION, questionType: 1 },
    { questionId: CHOICE, questionType: 2 },
  ],
  textual: { [String(QUESTION)]: { questionBase: { questionId: QUESTION, title: 'Essay', bodyHtml: '<p>Why?</p>' } } },
  singleChoice: {
    [String(CHOICE)]: {
      questionBase: { questionId: CHOICE, title: 'Pick one', bodyHtml: '<p>Pick</p>' },
      options: [
        { id: 1n, title: 'Yes' },
        { id: 2n, title: 'No' },
      ],
    },
  },
};
// The fixture with an online resource beside the textual question.
const QUESTIONS_WITH_RESOURCE = {
  ...QUESTIONS,
  textual: {
    [String(QUESTION)]: {
      questionBase: {
        ...QUESTIONS.textual[String(QUESTION)].questionBase,
        onlineResources: [{ type: 1, url: 'https://atlas.example/', title: 'River atlas', navigationRestriction: 2 }],
      },
    },
  },
};
const ANSWERS = {
  textual: { [String(QUESTION)]: { questionId: QUESTION, version: 3 } },
  singleChoice: { [String(CHOICE)]: { questionId: CHOICE } },
};
const examDetails = (exam: Record<string, unknown> = {}) => ({
  examId: EXAM_ID,
  studentId: 7n,
  orgId: 3n,
  title: 'Physics 2',
  creatorFullName: 'Grace Hopper',
  organizationTitle: 'North School',
  status: 3,
  duration: { seconds: 3600n },
  durationSetting: 2,
  openBook: false,
  allowExternalPaste: false,
  ...exam,
});

// The exam details as the state holds them, for pages opened in the middle of an exam.
const stateDetails = (exam: Partial<ExamDetails> = {}) =>
  loadedExamDetails({
    examId: String(EXAM_ID),
    title: 'Physics 2',
    duration: 3600,
    durationSetting: 2,
    descriptionHtml: '<p>Good luck</p>',
    ...exam,
  });
const SETTINGS = {
  spellcheckAllowed: false,
  textToSpeechAllowed: true,
  usbAudioAllowed: false,
  immersiveReaderAllowed: false,
  textToSpeechAccessed: true,
  spellcheckAccessed: false,
  mp3Accessed: false,
  extendedTimeAccessed: false,
  immersiveReaderAccessed: false,
};
const examState = (exam: Partial<ExamDetails> = {}, extra: Record<string, unknown> = {}) => ({
  device: PERMITTED,
  connectivity: ONLINE,
  auth: AUTH,
  exam: {
    status: 'IDLE',
    activeExams: [],
    activeExamsStatus: 'IDLE',
    selectedActiveExamId: String(EXAM_ID),
    examDetails: stateDetails(exam),
    examDetailStatus: 'SUCCESS',
    versionDeprecated: false,
    versionCheckFailed: false,
    examDetailsSettings: SETTINGS,
    isEditableFieldFocused: false,
    isOnlineHandInTriggered: false,
  },
  ...extra,
});
// Questions already loaded, so that a page opened mid-exam loads nothing.
const LOADED_QUESTIONS = {
  questions: {
    status: 2,
    currentItem: null,
    totalAnsweredQuestions: 0,
    order: [],
    textual: {},
    singleChoice: {},
    multipleChoice: {},
    wordGap: {},
    questionImages: {},
  },
};
const openForm = (formName: string) => ({
  form: { open: [{ formName, isModal: true, disableEscAndClick: true }], loginError: '', dashboardError: '' },
});

// An exam file as the native side hands it over after reading a drive.
function examFile(exam: Record<string, unknown> = {}): string {
  return JSON.stringify({
    examDetails: toJson(ExamDetailsSchema, create(ExamDetailsSchema, examDetails({ studentId: 0n, ...exam }) as never)),
    examDetailsSettings: toJson(
      StartOnlineExamResponseSchema,
      create(StartOnlineExamResponseSchema, { spellcheckAllowed: true }),
    ),
    questions: toJson(GetQuestionsResponseSchema, create(GetQuestionsResponseSchema, QUESTIONS as never)),
    questionImages: { [String(QUESTION)]: [], [String(CHOICE)]: [] },
    answers: toJson(GetAnswersResponseSchema, create(GetAnswersResponseSchema, ANSWERS as never)),
  });
}

describe('online start', () => {
  it.each([
    ['a lockdown exam', false, true],
    ['an open-book exam', true, false],
  ])('starts %s under the lockdown, then at the backend', async (_, openBook, lockdown) => {
    suite.backend.answer('GetActiveExams', { activeExams: [{ examId: EXAM_ID, studentId: 7n, title: 'Physics 2' }] });
    suite.backend.answer('GetExamDetails', { examDetails: examDetails({ openBook, allowExternalPaste: true }) });
    suite.backend.answer('StartOnlineExam', {
      confirmedStartTime: timestampFromDate(new Date('2030-01-01T08:00:00Z')),
      spellcheckAllowed: true,
    });
    suite.backend.answer('GetQuestions', QUESTIONS as never);
    suite.backend.answer('GetAnswers', ANSWERS as never);
    const app = await openApp(suite.browser, native(), '/', {
      backend: suite.backend,
      state: { device: PERMITTED, auth: AUTH },
    });
    const { page } = app;
    await page.getByTestId('exam-details').getByText('Physics 2').waitFor();
    await app.waitForCommand('check_version_deprecation');
    await page.getByRole('button', { name: 'Start Exam' }).click();
    const start = dialog(page, 'You are about to start Physics 2');
    await start.getByText("Are you sure you're ready to start this exam?").waitFor();
    if (!openBook) await screenshot(page, 'start-exam-form');
    const from = (await app.commands()).length;
    await start.getByRole('button', { name: 'Start Exam' }).click();
    await app.waitForCommand(LOCKDOWN.RUN);
    // Nothing reaches the backend before the lockdown is in force.
    expect(suite.backend.calls.map((call) => call.method)).toEqual(['GetActiveExams', 'GetExamDetails']);
    await app.emit('lockdown_started', null);
    await page.waitForURL('**/exam');
    await page.locator('#exam-information').waitFor();
    await app.waitForLog('Info (F) - Exam 101 started online.');
    await waitForCalls(app, 'insert_metadata', 2);
    expect(await flow(app, from)).toEqual([
      LOCKDOWN.CLEAR_CLIPBOARD,
      LAYOUTS.GET,
      LAYOUTS.SET,
      'listen lockdown_started',
      LOCKDOWN.RUN,
      'insert_metadata',
      'insert_metadata',
    ]);
    expect(await app.argsOf(LAYOUTS.SET)).toEqual([{ layoutId: 'us' }]);
    expect(await app.argsOf(LOCKDOWN.RUN)).toEqual([{ orgId: 3, studentId: 7, lockdown, clipboard: true }]);
    expect(await app.argsOf('insert_metadata')).toEqual([
      { key: 'exam_id', value: '101' },
      { key: 'student_id', value: '7' },
    ]);
    expect(suite.backend.calls.slice(2).map((call) => [call.method, call.request])).toEqual([
      ['StartOnlineExam', { examId: '101', studentId: '7' }],
      ['GetQuestions', { examId: '101' }],
      ['GetAnswers', { examId: '101', studentId: '7' }],
    ]);
    expect(await flow(app)).not.toContain(LOCKDOWN.STOP);
    expect(app.pageErrors).toEqual([]);
  });

  it('stops the lockdown again when the backend refuses the start, and shows why', async () => {
    suite.backend.answer('GetActiveExams', { activeExams: [{ examId: EXAM_ID, studentId: 7n, title: 'Physics 2' }] });
    suite.backend.answer('GetExamDetails', { examDetails: examDetails() });
    suite.backend.answer('StartOnlineExam', new ConnectError('exam is already started', Code.FailedPrecondition));
    const app = await openApp(suite.browser, native(), '/', {
      backend: suite.backend,
      state: { device: PERMITTED, auth: AUTH },
    });
    const { page } = app;
    await app.waitForCommand('check_version_deprecation');
    await page.getByRole('button', { name: 'Start Exam' }).click();
    await dialog(page, 'You are about to start Physics 2').getByRole('button', { name: 'Start Exam' }).click();
    await app.waitForCommand(LOCKDOWN.RUN);
    await app.emit('lockdown_started', null);
    await app.waitForCommand(LOCKDOWN.STOP);
    expect(await app.argsOf(LOCKDOWN.STOP)).toEqual([{ lockdown: true, clipboard: false }]);
    await app.emit('lockdown_stopped', null);
    await app.waitForLog('Error (F) - Error starting exam: exam is already started.');
    await dialog(page, 'Error')
      .getByText(
        'You have already started the exam. Your instructor needs to unlock the exam before you can re-enter it.',
      )
      .waitFor();
    expect(new URL(page.url()).pathname).toBe('/');
  });
});

describe('demo exam', () => {
  it('runs from the login page to the exit without a lockdown', async () => {
    const app = await openApp(suite.browser, native(), '/login', { state: { device: PERMITTED } });
    const { page } = app;
    await page.getByRole('button', { name: 'Tools' }).click();
    await page.getByRole('button', { name: 'Tutorial / Demo exam' }).click();
    const start = dialog(page, 'Start Demo exam');
    await start.getByText('This is an open-book demo exam', { exact: false }).waitFor();
    await screenshot(page, 'start-demo-exam-form');
    await start.getByRole('button', { name: 'Start Exam' }).click();
    await page.waitForURL('**/demo');
    await page.locator('#exam-information').waitFor();
    await app.waitForLog('Info (F) - Demo exam opened');
    // Once per run, at the start: not again when the details were loaded.
    expect((await app.logLines()).filter((line) => line === 'Info (F) - Demo exam opened')).toHaveLength(1);
    await page.getByRole('button', { name: 'Hand in exam' }).click();
    const handIn = dialog(page, 'Hand in exam');
    await handIn.getByText('Are you sure you want to hand in the exam?').waitFor();
    await handIn.getByRole('button', { name: 'Hand in exam' }).click();
    const exit = dialog(page, 'Exam handed in');
    await exit.getByText('Your exam was successfully handed in.').waitFor();
    await screenshot(page, 'exit-app-form');
    const from = (await app.commands()).length;
    await exit.getByRole('button', { name: 'Exit application' }).click();
    await app.waitForCommand(CLOSE_WINDOW);
    expect(await flow(app, from)).toEqual(['drop_guards', 'clear_metadata', CLOSE_WINDOW]);
    expect(await app.logLines()).toContain('Info (F) - App exited.');
    const commands = await app.commands();
    for (const command of [LOCKDOWN.RUN, LOCKDOWN.STOP, 'stream_logs']) expect(commands).not.toContain(command);
    expect(suite.backend.calls).toEqual([]);
    expect(app.pageErrors).toEqual([]);
  });
});

// The fixture exam on the exam page, handed in online with the clock paused, up to the lockdown
// stop dialog; the commands before the hand-in are counted in `from`.
async function handInOnlineToLockdownStop(app: AppPage): Promise<number> {
  const { page } = app;
  await page.locator('#exam-information').waitFor();
  await pauseClock(page);
  const from = (await app.commands()).length;
  await page.getByRole('button', { name: 'Hand in exam' }).click();
  const handIn = dialog(page, 'Hand in exam');
  await handIn.getByText("You won't be able to make any changes to the exam once you have handed it in.").waitFor();
  await screenshot(page, 'hand-in-form');
  await handIn.getByRole('button', { name: 'Hand in exam' }).click();
  await app.waitForCommand('stream_logs');
  await page.getByText('We are now rolling back the changes', { exact: false }).waitFor();
  return from;
}

const openFixtureExam = (answers: Record<string, FakeReply> = {}) => {
  suite.backend.answer('GetQuestions', QUESTIONS as never);
  suite.backend.answer('GetAnswers', ANSWERS as never);
  return openApp(suite.browser, native(answers), '/exam', { backend: suite.backend, state: examState() });
};

// Leaves the first request of `method` the page makes from now on unanswered for good, as over a
// half-open connection; the requests after it reach the fake backend. Holds the held one's address.
async function neverAnswerFirst(page: Page, method: string): Promise<string[]> {
  const held: string[] = [];
  await page.route(`**/${method}`, (route) => {
    if (route.request().method() !== 'POST' || held.length > 0) return route.fallback();
    held.push(route.request().url());
  });
  return held;
}

// The USB hand-in dialog opens exactly when the page's 30 s for a backend call have run out.
async function usbOfferedAtTheLimit(page: Page) {
  await page.clock.runFor(29_999);
  const usb = dialog(page, 'Exam could not be handed in online');
  // Long enough for a hand-in that did not wait for the held request.
  await new Promise((resolve) => setTimeout(resolve, 500));
  expect(await usb.count()).toBe(0);
  await page.clock.runFor(1);
  await usb.getByText('Waiting for a USB drive from your instructor...').waitFor();
  return usb;
}

describe('online hand-in', () => {
  it('saves every changed answer, then hands in, then uploads the logs; then the lockdown stops', async () => {
    const app = await openFixtureExam();
    const { page } = app;
    const from = await handInOnlineToLockdownStop(app);
    // Each loaded answer counts as changed: both are saved before the hand-in.
    const methods = suite.backend.calls.map((call) => call.method);
    expect(methods.slice(2).sort()).toEqual(['HandInExam', 'SaveSingleChoiceAnswer']);
    expect(methods.at(-1)).toBe('HandInExam');
    expect(suite.backend.calls.at(-1)?.request).toEqual({ examId: '101', studentId: '7', textToSpeechAccessed: true });
    expect(await flow(app, from)).toEqual(['close_all_webviews', LOCKDOWN.CLEAR_CLIPBOARD, 'stream_logs']);
    const commands = await app.commands();
    expect(commands.indexOf('save_textual_answer_stream')).toBeLessThan(commands.indexOf('stream_logs'));
    await app.waitForLog('Info (F) - Exam 101 handed in online.');

    // The lockdown stops 2 s after its dialog opens.
    await screenshot(page, 'lockdown-stop-form');
    await page.clock.runFor(1_500);
    expect(await app.commands()).not.toContain(LOCKDOWN.STOP);
    await page.clock.runFor(500);
    await app.waitForCommand(LOCKDOWN.STOP);
    expect(await app.argsOf(LOCKDOWN.STOP)).toEqual([{ lockdown: true, clipboard: false }]);
    await app.emit('lockdown_stopped', null);
    await app.waitForLog('Info (F) - Lockdown stop operation is successfully completed.');
    await page.getByRole('button', { name: 'Exit application' }).waitFor();
    await page.getByText('Your exam was successfully handed in.', { exact: true }).waitFor();
    expect(app.pageErrors).toEqual([]);
  });

  it('goes to the USB hand-in when a save fails', async () => {
    suite.backend.answer('SaveSingleChoiceAnswer', new ConnectError('unavailable', Code.Unavailable));
    const app = await openFixtureExam();
    const { page } = app;
    await page.locator('#exam-information').waitFor();
    await page.getByRole('button', { name: 'Hand in exam' }).click();
    await dialog(page, 'Hand in exam').getByRole('button', { name: 'Hand in exam' }).click();
    await app.waitForLog('Warning (F) - Online hand in failed: unavailable.');
    const usb = dialog(page, 'Exam could not be handed in online');
    await usb.getByText('Waiting for a USB drive from your instructor...').waitFor();
    expect(suite.backend.calls.map((call) => call.method)).not.toContain('HandInExam');
    // With a way back to the exam, where the failed save is shown.
    await usb.getByRole('button', { name: 'Cancel' }).click();
    await usb.waitFor({ state: 'detached' });
    await dialog(page, 'Error').getByText('An error occurred, please try again.').waitFor();
  });

  // A request the backend never answers, as over a half-open connection: the save fails at the
  // page's limit of 30 s, and the next save of that answer goes out.
  it('hands in after a choice save that gets no answer has run out', async () => {
    const app = await openFixtureExam();
    const { page } = app;
    const held = await neverAnswerFirst(page, 'SaveSingleChoiceAnswer');
    await page.locator('#exam-information').waitFor();
    await pauseClock(page);
    const choose = async (option: number) => {
      await page.locator('.question-nav-item[data-question-id="12"]').click();
      await page.locator('#choice-answer input[type="radio"]').nth(option).click();
      await page.locator('.question-nav-item[data-question-id="11"]').click();
    };
    await choose(0);
    await expect.poll(() => held.length).toBe(1);
    await choose(1);
    await page.getByRole('button', { name: 'Hand in exam' }).click();
    const handIn = dialog(page, 'Hand in exam');
    await handIn.getByRole('button', { name: 'Hand in exam' }).click();
    await expect.poll(() => handIn.getByRole('button', { name: 'Cancel' }).isDisabled()).toBe(true);
    const methods = () => suite.backend.calls.map((call) => call.method);
    await page.clock.runFor(29_999);
    // Long enough for a save or a hand-in that did not wait for the held save.
    await new Promise((resolve) => setTimeout(resolve, 500));
    expect(methods()).not.toContain('SaveSingleChoiceAnswer');
    expect(methods()).not.toContain('HandInExam');
    await page.clock.runFor(1);
    await expect
      .poll(methods, { timeout: 20_000, message: 'the hand-in once the held save ran out' })
      .toContain('HandInExam');
    const saves = suite.backend.calls.filter((call) => call.method === 'SaveSingleChoiceAnswer');
    expect(saves.map((call) => call.request)).toEqual([
      { examId: '101', studentId: '7', answer: { questionId: '12', selectedOption: '2' } },
    ]);
    expect(held).toHaveLength(1);
    await page.getByText('We are now rolling back the changes', { exact: false }).waitFor();
  });

  // The access token of the second case expires at once, so every call refreshes it first.
  it.each([
    ['the hand-in', 'HandInExam', FAR],
    ['the token refresh before a save', 'RefreshToken', '2000-01-01T00:00:00.000Z'],
  ])('offers the USB drive when %s gets no answer within 30 s', async (_, method, accessTokenExpiresAt) => {
    suite.backend.answer('GetQuestions', QUESTIONS as never);
    suite.backend.answer('GetAnswers', ANSWERS as never);
    suite.backend.answer('RefreshToken', {
      accessToken: 'fresh',
      accessTokenExpiresAt: timestampFromDate(new Date(accessTokenExpiresAt)),
    });
    const app = await openApp(suite.browser, native(), '/exam', {
      backend: suite.backend,
      state: examState({}, { auth: { ...AUTH, accessTokenExpiresAt } }),
    });
    const { page } = app;
    await page.locator('#exam-information').waitFor();
    await waitForBackend(suite.backend, 'GetAnswers');
    const held = await neverAnswerFirst(page, method);
    await pauseClock(page);
    await page.getByRole('button', { name: 'Hand in exam' }).click();
    await dialog(page, 'Hand in exam').getByRole('button', { name: 'Hand in exam' }).click();
    await expect.poll(() => held.length).toBe(1);
    const usb = await usbOfferedAtTheLimit(page);
    await expect
      .poll(async () => (await app.logLines()).some((line) => line.startsWith('Warning (F) - Online hand in failed: ')))
      .toBe(true);
    // The session outlives the call that ran out: back in the exam, the next hand-in goes online.
    await usb.getByRole('button', { name: 'Cancel' }).click();
    // The failed refresh and the save it failed are shown.
    if (method === 'RefreshToken') await closeErrors(page);
    await page.getByRole('button', { name: 'Hand in exam' }).click();
    await dialog(page, 'Hand in exam').getByRole('button', { name: 'Hand in exam' }).click();
    await page.getByText('We are now rolling back the changes', { exact: false }).waitFor();
    expect(suite.backend.calls.filter((call) => call.method === method).length).toBeGreaterThanOrEqual(1);
    expect(suite.backend.calls.at(-1)?.method).toBe('HandInExam');
  });

  it('offers the USB drive when a textual save gets no answer from the native side within 30 s', async () => {
    suite.backend.answer('GetQuestions', QUESTIONS as never);
    suite.backend.answer('GetAnswers', ANSWERS as never);
    const app = await openApp(suite.browser, { ...native(), held: ['save_textual_answer_stream'] }, '/exam', {
      backend: suite.backend,
      state: examState(),
    });
    const { page } = app;
    await page.locator('#exam-information').waitFor();
    await pauseClock(page);
    await page.getByRole('button', { name: 'Go to first question' }).click();
    await page.locator('.answer-editor').click();
    await page.keyboard.type('Cells');
    await page.getByRole('button', { name: 'Next question' }).click();
    await app.waitForCommand('save_textual_answer_stream');
    await page.getByRole('button', { name: 'Previous question' }).click();
    await page.locator('.answer-editor').click();
    await page.keyboard.press('ControlOrMeta+End');
    await page.keyboard.type(' divide');
    await app.waitForLog('Info (F) - TextualQuestion: 11. Answer changed to: <p>Cells divide</p>.');
    await page.getByRole('button', { name: 'Hand in exam' }).click();
    await dialog(page, 'Hand in exam').getByRole('button', { name: 'Hand in exam' }).click();
    await waitForBackend(suite.backend, 'SaveSingleChoiceAnswer');
    const usb = await usbOfferedAtTheLimit(page);
    await app.waitForLog(
      'Warning (F) - Online hand in failed: The save of question 11 waited 30 s for the save before it.',
    );
    // The edit made while the first version was on its way is not sent before that one is answered.
    expect(await app.argsOf('save_textual_answer_stream')).toHaveLength(1);
    expect(suite.backend.calls.map((call) => call.method)).not.toContain('HandInExam');
    // The way back to the exam is open.
    await usb.getByRole('button', { name: 'Cancel' }).click();
    await usb.waitFor({ state: 'detached' });
  });
});

// Closes the error dialogs that failed steps left open, newest first; the clock moves on for the
// dialogs' transitions.
async function closeErrors(page: Page) {
  const close = dialog(page, 'Error').getByRole('button', { name: 'Close' });
  await close.waitFor();
  for (let closed = 0; (await close.count()) > 0; closed++) {
    if (closed === 5) throw new Error('more than 5 error dialogs');
    await close.click();
    await page.clock.runFor(1_000);
    await new Promise((resolve) => setTimeout(resolve, 300));
  }
}

// The choice question of the fixture answered with its first option, and left for the textual
// one, which saves it.
async function chooseFirstOption(page: Page) {
  await page.locator('.question-nav-item[data-question-id="12"]').click();
  await page.locator('#choice-answer input[type="radio"]').first().click();
  await page.locator('.question-nav-item[data-question-id="11"]').click();
}

// What joins a hand-in under way, and the errors it shows of its own.
const JOINERS: [string, (app: AppPage) => Promise<void>, string[]][] = [
  [
    'the time-up',
    async (app) => {
      await app.page.clock.runFor(25_000);
      await app.waitForLog('Info (F) - Time limit reached. Exam 101 handed in automatically.');
    },
    [],
  ],
  [
    'a lockdown error',
    async (app) => {
      await app.emit('critical_lockdown_error', { Notify: { status: { Error: 'display mirrored' } } });
      await app.waitForLog('Error (F) - Critical lockdown error: display mirrored');
    },
    ['A critical error occurred during lockdown.'],
  ],
];

describe('one hand-in at a time', () => {
  // The time runs out, or the lockdown fails, while the hand-in waits for a save: either joins the
  // hand-in, whose outcome alone is shown, with no way back to the exam now.
  it.each(
    JOINERS.flatMap(([joiner, join, errors]) => [
      [joiner, 'handed in', join, errors, null, 'Exam handed in'] as const,
      [
        joiner,
        'refused',
        join,
        errors,
        new ConnectError('exam is closed', Code.FailedPrecondition),
        'Exam could not be handed in online',
      ] as const,
    ]),
  )('joins %s to the hand-in under way (%s)', async (_, __, join, errors, refusal, outcome) => {
    suite.backend.answer('GetQuestions', QUESTIONS as never);
    suite.backend.answer('GetAnswers', ANSWERS as never);
    if (refusal) suite.backend.answer('HandInExam', refusal);
    const app = await openApp(suite.browser, native(), '/exam', {
      backend: suite.backend,
      state: examState({ duration: 20 }),
    });
    const { page } = app;
    await page.locator('#exam-information').waitFor();
    await waitForBackend(suite.backend, 'GetAnswers');
    await pauseClock(page);
    const release = suite.backend.hold('SaveSingleChoiceAnswer');
    await chooseFirstOption(page);
    await waitForBackend(suite.backend, 'SaveSingleChoiceAnswer');
    await page.getByRole('button', { name: 'Hand in exam' }).click();
    await dialog(page, 'Hand in exam').getByRole('button', { name: 'Hand in exam' }).click();
    await join(app);
    expect(await dialog(page, 'Your exam time has ended').count()).toBe(0);
    release();
    const shown = dialog(page, outcome);
    await shown.waitFor();
    await waitForCalls(app, 'stream_logs', 1);
    // Long enough for a second hand-in to reach the backend and the native side.
    await new Promise((resolve) => setTimeout(resolve, 500));
    expect(suite.backend.calls.filter((call) => call.method === 'HandInExam')).toHaveLength(1);
    expect(await app.argsOf('stream_logs')).toHaveLength(1);
    // One dialog on top; an error shown before it is behind it.
    expect(await page.getByRole('dialog').count()).toBe(1);
    expect(await page.getByTestId('modal-error').allTextContents()).toEqual(errors);
    if (refusal) expect(await shown.getByRole('button', { name: 'Cancel' }).count()).toBe(0);
    else await shown.getByText('We are now rolling back the changes', { exact: false }).waitFor();
  });

  it('hands in after a lockdown error once the student has gone back from the USB offer', async () => {
    suite.backend.answer('SaveSingleChoiceAnswer', new ConnectError('unavailable', Code.Unavailable));
    const app = await openFixtureExam();
    const { page } = app;
    await page.locator('#exam-information').waitFor();
    await page.getByRole('button', { name: 'Hand in exam' }).click();
    await dialog(page, 'Hand in exam').getByRole('button', { name: 'Hand in exam' }).click();
    const usb = dialog(page, 'Exam could not be handed in online');
    await usb.getByRole('button', { name: 'Cancel' }).click();
    await usb.waitFor({ state: 'detached' });
    await closeErrors(page);
    suite.backend.answer('SaveSingleChoiceAnswer', {});
    await app.emit('critical_lockdown_error', { Notify: { status: { Error: 'display mirrored' } } });
    await waitForBackend(suite.backend, 'HandInExam');
    await page.getByTestId('lockdown-stop-counter').waitFor();
    // Behind the lockdown stop dialog: the error dialog was on the page before it.
    await expect
      .poll(() => page.getByTestId('modal-error').textContent())
      .toBe('A critical error occurred during lockdown.');
    await page.clock.runFor(2_000);
    await app.waitForCommand(LOCKDOWN.STOP);
  });

  // A save that ran out leaves its answer marked: the hand-in sends it before handing in.
  it('sends an answer whose one save ran out before it hands in', async () => {
    const app = await openFixtureExam();
    const { page } = app;
    const held = await neverAnswerFirst(page, 'SaveSingleChoiceAnswer');
    await page.locator('#exam-information').waitFor();
    await pauseClock(page);
    await chooseFirstOption(page);
    await expect.poll(() => held.length).toBe(1);
    await page.clock.runFor(30_000);
    await closeErrors(page);
    await page.getByRole('button', { name: 'Hand in exam' }).click();
    await dialog(page, 'Hand in exam').getByRole('button', { name: 'Hand in exam' }).click();
    await waitForBackend(suite.backend, 'HandInExam');
    const methods = suite.backend.calls.map((call) => call.method);
    expect(methods.indexOf('SaveSingleChoiceAnswer')).toBeGreaterThanOrEqual(0);
    expect(methods.indexOf('SaveSingleChoiceAnswer')).toBeLessThan(methods.indexOf('HandInExam'));
    expect(suite.backend.calls.find((call) => call.method === 'SaveSingleChoiceAnswer')?.request).toEqual({
      examId: '101',
      studentId: '7',
      answer: { questionId: '12', selectedOption: '1' },
    });
  });
});

// A student without a session on /usb, with one drive and the questions loaded.
const offlineOnUsb = (exam: Partial<ExamDetails> = {}, extra: Record<string, unknown> = {}) =>
  examState(
    { studentId: '0', ...exam },
    {
      auth: { ...AUTH, status: 'UNAUTHENTICATED', accessToken: null, refreshToken: null },
      device: { ...PERMITTED, disks: { 'disk-1': '/media/EXAMS' } },
      ...LOADED_QUESTIONS,
      ...extra,
    },
  );

// The top bar's "Hand in exam", then the dialog's.
async function pressHandIn(page: Page) {
  await page.locator('#top-bar').getByRole('button', { name: 'Hand in exam' }).click();
  await dialog(page, 'Hand in exam').getByRole('button', { name: 'Hand in exam' }).click();
}

// The USB hand-in to the one drive, from the top bar on.
async function handInToTheDrive(page: Page) {
  await pressHandIn(page);
  const usb = dialog(page, 'Choose a USB to hand in your exam');
  await usb.getByText('/media/EXAMS').click();
  await usb.getByRole('button', { name: 'Hand in exam' }).click();
  return usb;
}

// Stops the page's clock and moves it on until the exam's time shows 1 s left: the time runs out
// within the next second.
async function intoTheLastSecond(page: Page) {
  const timer = page.locator('#exam-timer');
  await timer.waitFor();
  await pauseClock(page);
  const left = Number((await timer.innerText()).replace('s', ''));
  expect(left).toBeGreaterThan(1);
  await page.clock.runFor((left - 1) * 1_000);
  await page.locator('#exam-timer', { hasText: /^1s$/ }).waitFor();
}

const handInExamCalls = () => suite.backend.calls.filter((call) => call.method === 'HandInExam');
// The time-up dialog's title, found by its text: a dialog opened over it hides it from the roles.
const timeUp = (page: Page) => page.getByText('Your exam time has ended');
// The lockdown stop dialog's text.
const rollingBack = (page: Page) => page.getByText('We are now rolling back the changes', { exact: false });

describe('a finished hand-in', () => {
  // Handed in with 1 s left: the time running out afterwards starts nothing, whatever follows the
  // hand-in (`after`, with `shown` on screen at the end, over the modal `errors`; the exam's clock
  // shows `timer`). A lockdown error after it is only shown and logged: the lockdown stop deals
  // with the lockdown.
  const exitOffered = (page: Page) => page.locator('button', { hasText: 'Exit application' });
  const lockdownError = async (app: AppPage) => {
    await app.emit('critical_lockdown_error', { Notify: { status: { Error: 'display mirrored' } } });
    await app.waitForLog('Error (F) - Critical lockdown error: display mirrored');
  };
  const rows: {
    name: string;
    path: string;
    state: Record<string, unknown>;
    handIn: (page: Page) => Promise<unknown>;
    after?: (app: AppPage) => Promise<void>;
    shown: (page: Page) => Locator;
    errors?: string[];
    timer?: string[];
    handIns: number;
    writes: number;
  }[] = [
    {
      name: 'online, with the lockdown stop still waiting',
      path: '/exam',
      state: examState({}, LOADED_QUESTIONS),
      handIn: pressHandIn,
      shown: rollingBack,
      handIns: 1,
      writes: 0,
    },
    {
      name: 'online, with the lockdown stop done',
      path: '/exam',
      state: examState({}, LOADED_QUESTIONS),
      handIn: pressHandIn,
      after: async (app) => {
        await app.page.clock.runFor(2_000);
        await app.waitForCommand(LOCKDOWN.STOP);
        await app.emit('lockdown_stopped', null);
        await app.waitForLog('Info (F) - Lockdown stop operation is successfully completed.');
      },
      shown: exitOffered,
      timer: [],
      handIns: 1,
      writes: 0,
    },
    {
      name: 'online, open-book',
      path: '/exam',
      state: examState({ openBook: true }, LOADED_QUESTIONS),
      handIn: pressHandIn,
      shown: exitOffered,
      handIns: 1,
      writes: 0,
    },
    {
      name: 'online, then a lockdown error',
      path: '/exam',
      state: examState({}, LOADED_QUESTIONS),
      handIn: pressHandIn,
      after: lockdownError,
      shown: rollingBack,
      errors: ['A critical error occurred during lockdown.'],
      handIns: 1,
      writes: 0,
    },
    {
      name: 'to a drive',
      path: '/usb',
      state: offlineOnUsb(),
      handIn: handInToTheDrive,
      shown: rollingBack,
      handIns: 0,
      writes: 1,
    },
    {
      name: 'to a drive, then a lockdown error',
      path: '/usb',
      state: offlineOnUsb(),
      handIn: handInToTheDrive,
      after: lockdownError,
      shown: rollingBack,
      errors: ['A critical error occurred during lockdown.'],
      handIns: 0,
      writes: 1,
    },
  ];

  it.each(rows)('$name: the time running out after it opens nothing', async (row) => {
    const app = await openApp(suite.browser, native(), row.path, {
      backend: suite.backend,
      state: { ...row.state, timer: { timeLeft: 50 } },
    });
    const { page } = app;
    await intoTheLastSecond(page);
    await row.handIn(page);
    await dialog(page, 'Exam handed in').waitFor();
    await row.after?.(app);
    await page.clock.runFor(10_000);
    await row.shown(page).waitFor();
    // Long enough for a dialog the time-up opened to show.
    await new Promise((resolve) => setTimeout(resolve, 500));
    expect(await timeUp(page).count()).toBe(0);
    // The exam's clock ended with the hand-in (or went with the exam after the lockdown stop).
    expect(await page.locator('#exam-timer').allInnerTexts()).toEqual(row.timer ?? ['1s']);
    expect((await app.logLines()).filter((line) => line.includes('Time limit reached'))).toEqual([]);
    expect(handInExamCalls()).toHaveLength(row.handIns);
    expect(await app.argsOf('stream_logs')).toHaveLength(row.handIns);
    expect(await app.argsOf(WRITE)).toHaveLength(row.writes);
    expect(await page.getByTestId('modal-error').allTextContents()).toEqual(row.errors ?? []);
    // Behind the errors, if any, the one dialog that shows the exam handed in.
    expect(await page.getByRole('dialog', { includeHidden: true }).count()).toBe(1 + (row.errors?.length ?? 0));
  });
});

// The time runs out while the answer file is being written: the time-up joins the write, whose
// outcome alone is shown; after a failed write the student stays with the drives, with no way back
// to the exam now that the time is up.
describe('a time-up during the USB write', () => {
  it.each([
    ['written', { ok: null } as FakeReply],
    ['failed', { err: 'Failed to write to endpoint disk-1: full' } as FakeReply],
  ])('joins the write (%s)', async (outcome, reply) => {
    const app = await openApp(suite.browser, { ...native(), held: [WRITE] }, '/usb', {
      state: { ...offlineOnUsb(), timer: { timeLeft: 50 } },
    });
    const { page } = app;
    await intoTheLastSecond(page);
    const usb = await handInToTheDrive(page);
    await waitForCalls(app, WRITE, 1);
    await page.clock.runFor(3_000);
    await app.waitForLog('Info (F) - Time limit reached. Exam 101 handed in automatically.');
    // Long enough for a dialog the time-up opened to show.
    await new Promise((resolve) => setTimeout(resolve, 500));
    expect(await timeUp(page).count()).toBe(0);
    expect(await usb.getByRole('button', { name: 'Hand in exam' }).isDisabled()).toBe(true);
    await app.release(WRITE, reply);
    if (outcome === 'written') await rollingBack(page).waitFor();
    else await page.getByTestId('modal-error').getByText('Could not save to USB.', { exact: false }).waitFor();
    // The dialogs that closed are gone once their transitions have run.
    await page.clock.runFor(1_000);
    await new Promise((resolve) => setTimeout(resolve, 500));
    expect(await app.argsOf(WRITE)).toHaveLength(1);
    expect(await timeUp(page).count()).toBe(0);
    if (outcome === 'written') {
      expect(await page.getByRole('dialog').count()).toBe(1);
    } else {
      // The error on top, and once it is closed the drives, without "Cancel".
      await dialog(page, 'Error').getByRole('button', { name: 'Close' }).click();
      await page.clock.runFor(1_000);
      await dialog(page, 'Error').waitFor({ state: 'detached' });
      expect(await page.getByRole('dialog').count()).toBe(1);
      expect(await usb.getByRole('button', { name: 'Cancel' }).count()).toBe(0);
      expect(await usb.getByRole('button', { name: 'Hand in exam' }).isEnabled()).toBe(true);
    }
  });
});

// Every wait of the hand-in on the native side has its limit, at which the step counts as
// failed: `start` leads up to the held command and calls it `calls` times, `outcome` is what shows
// once its limit has run out, with the line `logged` in the log and exactly the modal `errors`.
// What `busy` finds shows at once: the student sees that the press did something.
describe('hand-in steps that get no answer', () => {
  const online = async (app: AppPage) => {
    await app.page.getByRole('button', { name: 'Hand in exam' }).click();
    await dialog(app.page, 'Hand in exam').getByRole('button', { name: 'Hand in exam' }).click();
  };
  const rows: {
    step: string;
    held: string;
    limit: number;
    calls?: number;
    path?: string;
    questions?: typeof QUESTIONS;
    start: (app: AppPage) => Promise<void>;
    busy?: (page: Page) => Locator;
    outcome: (page: Page) => Locator;
    logged?: string;
    errors?: string[];
  }[] = [
    {
      // Emptying the clipboard is best effort: the hand-in goes on without it.
      step: 'clear_clipboard',
      held: LOCKDOWN.CLEAR_CLIPBOARD,
      limit: 10_000,
      start: online,
      outcome: rollingBack,
      logged: 'Warning (F) - The clipboard was not cleared: No answer to clear_clipboard within 10 s.',
    },
    {
      step: 'the local copy',
      held: 'plugin:store|set',
      limit: 10_000,
      // The question opened is stored first.
      calls: 2,
      start: async (app) => {
        await app.page.getByRole('button', { name: 'Go to first question' }).click();
        await online(app);
      },
      outcome: rollingBack,
    },
    {
      step: 'stream_logs',
      held: 'stream_logs',
      limit: 5_000,
      start: online,
      outcome: rollingBack,
    },
    {
      // No web view is open: the failed close is only logged.
      step: 'close_all_webviews',
      held: 'close_all_webviews',
      limit: 10_000,
      start: (app) => app.page.getByRole('button', { name: 'Hand in exam' }).click(),
      busy: (page) => page.locator('#top-bar').getByRole('button', { name: 'Hand in exam' }).getByRole('progressbar'),
      outcome: (page) => page.getByText('Are you sure you want to hand in the exam?'),
      logged: 'Error (F) - Error closing all webviews: No answer to close_all_webviews within 10 s.',
    },
    {
      // A resource open beside the question: the student is told that it may still be there.
      step: 'close_all_webviews with a web view open',
      held: 'close_all_webviews',
      limit: 10_000,
      questions: QUESTIONS_WITH_RESOURCE,
      start: async (app) => {
        await app.page.getByRole('button', { name: 'Go to first question' }).click();
        await app.page.locator('.online-resource').getByRole('button', { name: 'Split screen' }).click();
        await app.page.locator('#tool-nav-bar').getByText('River atlas').waitFor();
        await app.page.locator('#top-bar').getByRole('button', { name: 'Hand in exam' }).click();
      },
      busy: (page) => page.locator('#top-bar').getByRole('button', { name: 'Hand in exam' }).getByRole('progressbar'),
      outcome: (page) => page.getByText('Are you sure you want to hand in the exam?'),
      logged: 'Error (F) - Error closing all webviews: No answer to close_all_webviews within 10 s.',
      errors: ['Online resource error'],
    },
    {
      step: 'the USB write',
      held: WRITE,
      limit: 50_000,
      path: '/usb',
      start: async (app) => {
        await online(app);
        await app.emit('available_disks', { 'disk-1': '/media/EXAMS' });
        const usb = dialog(app.page, 'Choose a USB to hand in your exam');
        await usb.getByText('/media/EXAMS').click();
        await usb.getByRole('button', { name: 'Hand in exam' }).click();
      },
      busy: (page) => dialog(page, 'Choose a USB to hand in your exam').getByRole('progressbar'),
      outcome: (page) => dialog(page, 'Error').getByText('Could not save to USB.', { exact: false }),
      errors: ['Could not save to USB. Please try again or contact your instructor.'],
    },
  ];

  it.each(rows)('$step: fails at $limit ms', async (row) => {
    const { held, limit, calls = 1, path, questions = QUESTIONS, start, busy, outcome, logged, errors = [] } = row;
    suite.backend.answer('GetQuestions', questions as never);
    suite.backend.answer('GetAnswers', ANSWERS as never);
    const offline = { auth: { ...AUTH, status: 'UNAUTHENTICATED', accessToken: null, refreshToken: null } };
    const app = await openApp(suite.browser, { ...native(), held: [held] }, path ?? '/exam', {
      backend: suite.backend,
      state: path ? { ...examState({ studentId: '0' }, offline), ...LOADED_QUESTIONS } : examState(),
    });
    const { page } = app;
    await page.locator('#exam-information').waitFor();
    if (!path) await waitForBackend(suite.backend, 'GetAnswers');
    await pauseClock(page);
    const before = (await app.argsOf(held)).length;
    await start(app);
    await waitForCalls(app, held, before + calls);
    if (busy) await busy(page).waitFor();
    await page.clock.runFor(limit - 1);
    // Long enough for a step that did not wait for the held command.
    await new Promise((resolve) => setTimeout(resolve, 500));
    expect(await outcome(page).count()).toBe(0);
    await page.clock.runFor(1);
    await outcome(page).waitFor();
    if (logged) await app.waitForLog(logged);
    expect(await page.getByTestId('modal-error').allTextContents()).toEqual(errors);
  });
});

describe('lockdown stop', () => {
  it.each([
    ['fails', 'Error (F) - Lockdown stop operation is failed with error: boom'],
    ['times out', 'Error (F) - 60 seconds timeout for lockdown stop is reached.'],
  ])('asks for a restart when the stop %s', async (outcome, line) => {
    const app = await openFixtureExam();
    const { page } = app;
    await handInOnlineToLockdownStop(app);
    const counter = page.getByTestId('lockdown-stop-counter');
    expect(await counter.textContent()).toBe('0:00');
    await page.clock.runFor(2_000);
    await app.waitForCommand(LOCKDOWN.STOP);
    if (outcome === 'fails') await app.emit('critical_lockdown_error', { Notify: { status: { Error: 'boom' } } });
    else {
      await page.clock.runFor(57_000);
      await expect.poll(() => counter.textContent()).toBe('0:59');
      await page.clock.runFor(1_000);
    }
    await app.waitForLog(line);
    await page.getByText('Restart Required to Restore Your Computer').waitFor();
    await page
      .getByText('Some security restrictions from the exam could not be fully removed.', { exact: false })
      .waitFor();
    if (outcome === 'times out') await screenshot(page, 'exit-with-restart-instructions-form');
    // A late answer changes nothing.
    await app.emit('lockdown_stopped', null);
    await page.clock.runFor(1_000);
    expect(await app.logLines()).not.toContain('Info (F) - Lockdown stop operation is successfully completed.');
    expect(await page.locator('button', { hasText: 'Exit application' }).count()).toBe(1);
    // The critical error during the stop hands nothing in a second time.
    expect(suite.backend.calls.filter((call) => call.method === 'HandInExam')).toHaveLength(1);
  });
});

describe('USB start', () => {
  const DRIVE = { 'disk-1': '/media/EXAMS' };
  const startFromUsb = async (app: AppPage, email: string) => {
    const { page } = app;
    const list = dialog(page, 'Exams found: 1');
    await list.getByText('ExamId: 101').click();
    await list.getByRole('button', { name: 'Select exam' }).click();
    const confirm = dialog(page, 'Confirm student e-mail');
    await confirm.getByText('You are about to begin the exam "Physics 2" for the following user:').waitFor();
    await confirm.getByText('Spell checking is enabled for this exam.', { exact: false }).waitFor();
    const field = confirm.getByRole('textbox', { name: "Student's email address" });
    if (email) await field.fill(email);
    return confirm;
  };

  it('starts an exam file without login under the e-mail the student confirms', async () => {
    const app = await openApp(
      suite.browser,
      native({ [READ_TO_QZE]: { ok: [['physics.qze', examFile()]] } }),
      '/login',
      {
        state: { device: { ...PERMITTED, disks: DRIVE }, ...openForm('startUsbExamForm') },
      },
    );
    const { page } = app;
    await screenshotWhenShown(page, dialog(page, 'Exams found: 1'), 'start-usb-exam-form');
    const confirm = await startFromUsb(app, 'not an address');
    await confirm
      .getByText('The exam will be started from a USB, and it must also be handed in using a USB.')
      .waitFor();
    await confirm.getByRole('button', { name: 'Start Exam' }).click();
    await confirm.getByText('Please enter a valid e-mail address').waitFor();
    await screenshot(page, 'offline-start-exam-email-input');
    expect(await app.commands()).not.toContain(LAYOUTS.GET);
    await confirm.getByRole('textbox').fill('kim@school.example');
    await confirm.getByRole('button', { name: 'Start Exam' }).click();
    await app.waitForCommand(LOCKDOWN.RUN);
    await app.emit('lockdown_started', null);
    await page.waitForURL('**/usb');
    await page.locator('#exam-information').waitFor();
    await app.waitForLog('Info (F) - Exam 101 started from USB.');
    expect(await flow(app)).toEqual([
      READ_TO_QZE,
      LAYOUTS.GET,
      LAYOUTS.SET,
      'listen lockdown_started',
      LOCKDOWN.RUN,
      READ_TO_QZE,
    ]);
    expect((await app.argsOf(READ_TO_QZE))[0]).toEqual({ ids: ['disk-1'], pattern: '\\.qze$' });
    // The org and student of the exam file.
    expect(await app.argsOf(LOCKDOWN.RUN)).toEqual([{ orgId: 3, studentId: 0, lockdown: true, clipboard: false }]);
    expect(suite.backend.calls).toEqual([]);
    await page.getByText('0/2').waitFor();
    expect(app.pageErrors).toEqual([]);
  });

  it('starts it at the backend first when logged in, and starts no lockdown when the backend refuses', async () => {
    suite.backend.answer('StartUSBExam', new ConnectError('exam is closed', Code.FailedPrecondition));
    const app = await openApp(suite.browser, native({ [READ_TO_QZE]: { ok: [['physics.qze', examFile()]] } }), '/', {
      backend: suite.backend,
      state: {
        device: { ...PERMITTED, disks: DRIVE },
        auth: AUTH,
        connectivity: ONLINE,
        ...openForm('startUsbExamForm'),
      },
    });
    const confirm = await startFromUsb(app, '');
    expect(await confirm.getByRole('textbox').inputValue()).toBe(USER.email);
    await confirm.getByRole('button', { name: 'Start Exam' }).click();
    await app.waitForLog('Error (F) - Error starting exam: exam is closed.');
    expect(suite.backend.calls.filter((call) => call.method === 'StartUSBExam').map((call) => call.request)).toEqual([
      { examId: '101', email: USER.email },
    ]);
    const commands = await app.commands();
    expect(commands).not.toContain(LOCKDOWN.RUN);
    expect(commands).not.toContain(LOCKDOWN.STOP);
    await dialog(app.page, 'Error').getByText('An error occurred, please try again.').waitFor();
    expect(new URL(app.page.url()).pathname).toBe('/');
  });

  // One file that cannot be read fails the whole read: the student is told which, and why.
  it('names an exam file that cannot be read, and looks for exams again once the drive comes back', async () => {
    const reason = 'Failed to deserialize QzeDeprecated from broken.qze: EOF while parsing a value at line 1 column 0';
    const app = await openApp(suite.browser, native({ [READ_TO_QZE]: { err: reason } }), '/login', {
      state: { device: { ...PERMITTED, disks: DRIVE }, ...openForm('startUsbExamForm') },
    });
    const { page } = app;
    const shown = `The exam files on the USB drive could not be read: ${reason}`;
    await app.waitForLog(`Error (F) - The exam files on the USB drives could not be read: ${reason}`);
    await dialog(page, 'Error').getByText(shown).waitFor();
    await dialog(page, 'Error').getByRole('button', { name: 'Close' }).click();
    const usb = dialog(page, 'Start exam from USB drive');
    await usb.getByText(shown).waitFor();
    expect(await usb.getByText('Finding exams...').count()).toBe(0);
    expect(await usb.getByRole('progressbar').count()).toBe(0);

    await setAnswer(app, READ_TO_QZE, { ok: [['physics.qze', examFile()]] });
    await app.emit('available_disks', {});
    await usb.getByText('Finding exams...').waitFor();
    await app.emit('available_disks', DRIVE);
    await dialog(page, 'Exams found: 1').getByText('ExamId: 101').waitFor();
    expect(await page.getByText(shown).count()).toBe(0);
  });

  it('asks a logged-in student without a connection to log out first', async () => {
    const app = await openApp(suite.browser, native(), '/', {
      backend: suite.backend,
      state: { device: { ...PERMITTED, disks: {} }, auth: AUTH, ...openForm('startUsbExamForm') },
    });
    const usb = dialog(app.page, 'Start exam from USB drive');
    await usb
      .getByText('You have no internet connection. Check your network or logout to start exam from USB in offline.')
      .waitFor();
    await usb.getByRole('button', { name: 'Log out' }).waitFor();
  });
});

async function screenshotWhenShown(page: Page, locator: ReturnType<Page['getByRole']>, name: string) {
  await locator.waitFor();
  await screenshot(page, name);
}

describe('USB hand-in', () => {
  it('waits for a drive, keeps the chosen drive across reports, and stays on a failed write', async () => {
    const offline = examState(
      { studentId: '0' },
      { auth: { ...AUTH, status: 'UNAUTHENTICATED', accessToken: null, refreshToken: null } },
    );
    suite.backend.answer('GetQuestions', QUESTIONS as never);
    const app = await openApp(
      suite.browser,
      native({ [WRITE]: { err: 'Failed to write to endpoint disk-2: full' } }),
      '/usb',
      {
        state: { ...offline, ...LOADED_QUESTIONS },
      },
    );
    const { page } = app;
    await page.getByRole('button', { name: 'Hand in exam' }).click();
    await dialog(page, 'Hand in exam').getByRole('button', { name: 'Hand in exam' }).click();
    const usb = dialog(page, 'Exam could not be handed in online');
    await usb.getByText('To hand in your answers offline', { exact: false }).waitFor();
    expect(await usb.getByRole('button', { name: 'Hand in exam' }).count()).toBe(0);
    await screenshot(page, 'offline-hand-in-info');

    await app.emit('available_disks', { 'disk-1': '/media/EXAMS' });
    const chosen = dialog(page, 'Choose a USB to hand in your exam');
    await chosen.getByText('/media/EXAMS').click();
    // The monitor renames the drive with its next report.
    await app.emit('available_disks', { 'disk-2': '/media/EXAMS' });
    await chosen.getByRole('button', { name: 'Hand in exam' }).click();
    await dialog(page, 'Error')
      .getByText('Could not save to USB. Please try again or contact your instructor.')
      .waitFor();
    await app.waitForLog('Error (F) - Error writing qzsr: Failed to write to endpoint disk-2: full.');
    await dialog(page, 'Error').getByRole('button', { name: 'Close' }).click();
    // Still in the dialog: the student tries again.
    await setAnswer(app, WRITE, { ok: null });
    await chosen.getByRole('button', { name: 'Hand in exam' }).click();
    await app.waitForLog('Info (F) - Exam 101 handed in offline.');
    const writes = await app.argsOf(WRITE);
    expect(writes).toHaveLength(2);
    expect(writes[1].ids).toEqual(['disk-2']);
    expect(writes[1].fileName).toBe(`101-${USER.email}-answers.qzr`);
    expect(JSON.parse(String(writes[1].rawData))).toEqual({
      email: USER.email,
      currentQuestion: 0,
      examRecord: {
        examId: 101,
        textToSpeechAccessed: true,
        spellcheckAccessed: false,
        mp3Accessed: false,
        extendedTimeAccessed: false,
        immersiveReaderAccessed: false,
      },
      textual: {},
      singleChoice: {},
      multipleChoice: {},
      wordGap: {},
    });
    await dialog(page, 'Exam handed in').getByText('We are now rolling back', { exact: false }).waitFor();
  });
});

describe('time up', () => {
  it('offers the time choice of an exam file on a drive and extends the time', async () => {
    const app = await openApp(suite.browser, native({ [READ_TO_QZE]: { ok: [['physics.qze', examFile()]] } }), '/usb', {
      state: examState(
        { studentId: '0' },
        {
          auth: { ...AUTH, status: 'UNAUTHENTICATED' },
          device: { ...PERMITTED, disks: { 'disk-1': '/media/EXAMS' } },
          timer: { timeLeft: 2 },
          ...LOADED_QUESTIONS,
        },
      ),
    });
    const { page } = app;
    await app.waitForCommand(READ_TO_QZE);
    await page.locator('#exam-timer').waitFor();
    await page.clock.runFor(3_000);
    const timeUp = dialog(page, 'Your exam time has ended');
    await timeUp.getByText('Remove time limit').waitFor();
    expect(await timeUp.getByRole('button', { name: 'Save' }).isDisabled()).toBe(true);
    await timeUp.getByText('Extend the remaining time with:').click();
    await timeUp.getByRole('spinbutton', { name: 'minutes' }).fill('15');
    await screenshot(page, 'auto-hand-in-exit-app-form');
    await timeUp.getByRole('button', { name: 'Save' }).click();
    await timeUp.waitFor({ state: 'detached' });
    await page.locator('#exam-timer').getByText('15m', { exact: false }).waitFor();
    await app.waitForLog('Info (F) - Time limit reached. Exam 101 handed in automatically.');
  });

  it('hands in to a drive with no way back when there is no exam file and no session', async () => {
    const app = await openApp(suite.browser, native(), '/usb', {
      state: examState(
        { studentId: '0' },
        { auth: { ...AUTH, status: 'UNAUTHENTICATED' }, timer: { timeLeft: 1 }, ...LOADED_QUESTIONS },
      ),
    });
    const { page } = app;
    await page.locator('#exam-timer').waitFor();
    await page.clock.runFor(2_000);
    const timeUp = dialog(page, 'Your exam time has ended');
    await timeUp.getByText('The exam has ended because the time limit for the exam has been reached.').waitFor();
    await timeUp.getByRole('button', { name: 'Hand in exam' }).click();
    const forced = dialog(page, 'Exam could not be handed in online');
    await forced.getByText('Waiting for a USB drive from your instructor...').waitFor();
    expect(await forced.getByRole('button').count()).toBe(0);
  });
});

describe('lockdown errors', () => {
  it('stop the lockdown on the dashboard and show the error, without a hand-in', async () => {
    suite.backend.answer('GetActiveExams', { activeExams: [{ examId: EXAM_ID, studentId: 7n, title: 'Physics 2' }] });
    suite.backend.answer('GetExamDetails', { examDetails: examDetails({ allowExternalPaste: true }) });
    const app = await openApp(suite.browser, native(), '/', {
      backend: suite.backend,
      state: { device: PERMITTED, auth: AUTH },
    });
    await app.page.getByTestId('exam-details').getByText('Physics 2').waitFor();
    await app.emit('critical_lockdown_error', { Notify: { status: { Error: 'display mirrored' } } });
    await app.waitForCommand(LOCKDOWN.STOP);
    expect(await app.argsOf(LOCKDOWN.STOP)).toEqual([{ lockdown: true, clipboard: true }]);
    await app.emit('lockdown_stopped', null);
    await dialog(app.page, 'Error').getByText('A critical error occurred during lockdown.').waitFor();
    await app.waitForLog('Error (F) - Critical lockdown error: display mirrored');
    expect(suite.backend.calls.map((call) => call.method)).not.toContain('HandInExam');
  });

  it('hand in the exam on the exam page and stop the lockdown', async () => {
    suite.backend.answer('GetQuestions', QUESTIONS as never);
    suite.backend.answer('GetAnswers', ANSWERS as never);
    const app = await openApp(suite.browser, native(), '/exam', { backend: suite.backend, state: examState() });
    await app.page.locator('#exam-information').waitFor();
    await app.emit('abort', 'Display configuration changed');
    await app.waitForLog('Info (F) - Exam 101 handed in online.');
    await dialog(app.page, 'Error').getByText('Lockdown was aborted unexpectedly.').waitFor();
    await app.waitForLog('Error (F) - Lockdown abort: Display configuration changed');
    await app.page.getByTestId('lockdown-stop-counter').waitFor();
  });
});

// The other native waits of an exam's way have their limits too, at the values the page runs
// with: `start` leads up to `command`, which is held for good, or whose outcome event never comes
// when `held` is false; `failed` tells whether the step's failure shows.
describe('exam steps that get no answer from the native side', () => {
  const fromLogin = async () => {
    const app = await openApp(suite.browser, native(), '/login', { state: { device: PERMITTED } });
    await app.page.getByRole('button', { name: 'Tools' }).click();
    await app.page.getByRole('button', { name: 'Tutorial / Demo exam' }).click();
    return app;
  };
  const startDemo = (app: AppPage) =>
    dialog(app.page, 'Start Demo exam').getByRole('button', { name: 'Start Exam' }).click();
  const onDashboard = async () => {
    suite.backend.answer('GetActiveExams', { activeExams: [{ examId: EXAM_ID, studentId: 7n, title: 'Physics 2' }] });
    suite.backend.answer('GetExamDetails', { examDetails: examDetails() });
    const app = await openApp(suite.browser, native(), '/', {
      backend: suite.backend,
      state: { device: PERMITTED, auth: AUTH },
    });
    await app.page.getByTestId('exam-details').getByText('Physics 2').waitFor();
    await app.waitForCommand('check_version_deprecation');
    return app;
  };
  const atExit = () =>
    openApp(suite.browser, native(), '/', { state: { device: PERMITTED, ...openForm('exitAppForm') } });
  const exit = (app: AppPage) =>
    dialog(app.page, 'Exam handed in').getByRole('button', { name: 'Exit application' }).click();
  const logged = (line: string) => async (app: AppPage) => (await app.logLines()).includes(line);
  // Found by its text: an error dialog over it hides it from the roles.
  const exitButton = (page: Page) => page.locator('button', { hasText: 'Exit application' });
  // A step of the exit failed: logged, every step after it tried all the same, in order, exactly
  // the modal `error` shown, and "Exit application" can be pressed again.
  const exitSteps = ['drop_guards', 'clear_metadata', CLOSE_WINDOW];
  const exitStepFailed = (step: string, error: string | null) => async (app: AppPage) =>
    (await logged(`Error (F) - Error handling exit app: No answer to ${step} within 10 s.`)(app)) &&
    (await flow(app)).slice(-exitSteps.length).join() === exitSteps.join() &&
    (await app.page.getByTestId('modal-error').allTextContents()).join() === (error ?? '') &&
    (await exitButton(app.page).isEnabled());
  const rows: {
    step: string;
    command: string;
    held?: boolean;
    limit: number;
    open: () => Promise<AppPage>;
    start: (app: AppPage) => Promise<void>;
    // What shows at once: the student sees that the press did something.
    busy?: (page: Page) => Locator;
    failed: (app: AppPage) => Promise<boolean>;
  }[] = [
    {
      step: 'clear_clipboard of a start',
      command: LOCKDOWN.CLEAR_CLIPBOARD,
      limit: 10_000,
      open: fromLogin,
      start: startDemo,
      failed: logged('Error (F) - Error starting exam: No answer to clear_clipboard within 10 s.'),
    },
    ...[
      ['get_keyboard_layouts', LAYOUTS.GET],
      ['set_keyboard_layout', LAYOUTS.SET],
    ].map(([name, command]) => ({
      step: `${name} of a start`,
      command,
      limit: 10_000,
      open: fromLogin,
      start: startDemo,
      // The start goes on with the layout in use.
      failed: async (app: AppPage) => new URL(app.page.url()).pathname === '/demo',
    })),
    {
      step: 'the lockdown stop after a refused start',
      command: LOCKDOWN.STOP,
      held: false,
      limit: 60_000,
      open: async () => {
        suite.backend.answer('StartOnlineExam', new ConnectError('exam is already started', Code.FailedPrecondition));
        return onDashboard();
      },
      start: async (app) => {
        await app.page.getByRole('button', { name: 'Start Exam' }).click();
        await dialog(app.page, 'You are about to start Physics 2').getByRole('button', { name: 'Start Exam' }).click();
        await app.waitForCommand(LOCKDOWN.RUN);
        await app.emit('lockdown_started', null);
      },
      failed: async (app) =>
        (await logged(
          'Error (F) - Lockdown stop operation is failed with error: No answer to the lockdown stop within 60 s',
        )(app)) &&
        (await logged('Error (F) - Error starting exam: exam is already started.')(app)) &&
        (await dialog(app.page, 'You are about to start Physics 2').count()) === 0,
    },
    {
      step: 'the lockdown stop after a lockdown error on the dashboard',
      command: LOCKDOWN.STOP,
      limit: 60_000,
      open: onDashboard,
      start: async (app) => {
        await app.emit('critical_lockdown_error', { Notify: { status: { Error: 'display mirrored' } } });
      },
      failed: async (app) =>
        (await dialog(app.page, 'Error').getByText('A critical error occurred during lockdown.').count()) === 1,
    },
    ...(
      [
        ['drop_guards', 'drop_guards', null],
        ['clear_metadata', 'clear_metadata', null],
        // The application is still there: the student is told.
        [
          'the window close',
          CLOSE_WINDOW,
          'An error occurred, please try again. If the problem persists, contact your instructor.',
        ],
      ] as [string, string, string | null][]
    ).map(([step, command, error]) => ({
      step: `${step} of the exit`,
      command,
      limit: 10_000,
      open: atExit,
      start: exit,
      busy: (page: Page) => exitButton(page).getByRole('progressbar'),
      failed: exitStepFailed(step, error),
    })),
  ];

  it.each(rows)('$step: fails at $limit ms', async ({ command, held = true, limit, open, start, busy, failed }) => {
    const app = await open();
    if (held) await app.page.evaluate((c) => globalThis.__VK_FAKE__.hold(c), command);
    await pauseClock(app.page);
    const before = (await app.argsOf(command)).length;
    await start(app);
    await waitForCalls(app, command, before + 1);
    if (busy) await busy(app.page).waitFor();
    await app.page.clock.runFor(limit - 1);
    // Long enough for a step that did not wait for the command.
    await new Promise((resolve) => setTimeout(resolve, 500));
    expect(await failed(app)).toBe(false);
    await app.page.clock.runFor(1);
    await expect.poll(() => failed(app), { timeout: 20_000, message: 'waited for the failure to show' }).toBe(true);
  });
});
