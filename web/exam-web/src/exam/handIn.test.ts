import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { fakeAssignmentService, freshFake, waitUntil } from '../../tests/fake';
import { createStore, type AppThunk, type RootState } from '../store';
import { assignmentClientForSession, REFRESH_TOKEN_EXPIRED } from '../store/auth';
import { Code, ConnectError } from '@connectrpc/connect';
import { formOpened } from '../store/forms';
import {
  answerFile,
  handIn,
  handInOnline,
  handInToUsb,
  handleLockdownError,
  jsonWithIntegers,
  openHandIn,
  runLockdownStop,
  timeRanOut,
  type LockdownStopOutcome,
} from './handIn';
import { layoutToActivate } from '../store/examSettings';

const PAST = '2000-01-01T00:00:00.000Z';
const FUTURE = '2100-01-01T00:00:00.000Z';
const USER = { firstName: 'Ada', lastName: 'Lovelace', email: 'ada@school.example' };
const DETAILS = { examId: '42', studentId: '7', openBook: false, allowExternalPaste: false, isDemoExam: false };
const SETTINGS = {
  spellcheckAllowed: false,
  textToSpeechAllowed: false,
  usbAudioAllowed: false,
  immersiveReaderAllowed: false,
  mp3Accessed: true,
};

const state = (exam: object, auth: object = {}) =>
  ({
    auth: {
      status: 'AUTHENTICATED',
      errorMessage: null,
      accessToken: 'a',
      refreshToken: 'r',
      accessTokenExpiresAt: PAST,
      refreshTokenExpiresAt: PAST,
      user: USER,
      ...auth,
    },
    exam: { examDetails: DETAILS, examDetailsSettings: SETTINGS, ...exam },
  }) as unknown as Partial<RootState>;

describe('a session that expires', () => {
  beforeEach(() => void freshFake());

  it.each([
    ['during an exam, keeps the exam and the student', { examDetailsSettings: SETTINGS }, true],
    ['outside an exam, ends everything', { examDetailsSettings: null }, false],
  ])('%s', async (_, exam, kept) => {
    const store = createStore(state(exam));
    await expect(assignmentClientForSession(store)).rejects.toThrow(REFRESH_TOKEN_EXPIRED);
    const { auth, exam: after } = store.getState();
    expect(auth.status).toBe('UNAUTHENTICATED');
    expect(auth.accessToken).toBeNull();
    expect(auth.user).toEqual(kept ? USER : null);
    expect(after.examDetails !== null).toBe(kept);
  });
});

describe('answer file', () => {
  it.each([
    ['student id 7', '7', { studentId: 7 }],
    ['student id 0 left out', '0', {}],
  ])('carries the exam record, %s', (_, studentId, extra) => {
    const store = createStore(state({ examDetails: { ...DETAILS, studentId } }));
    const file = answerFile(store.getState());
    expect(file?.fileName).toBe('42-ada@school.example-answers.qzr');
    expect(JSON.parse(file!.rawData)).toEqual({
      email: USER.email,
      currentQuestion: 0,
      examRecord: {
        examId: 42,
        textToSpeechAccessed: false,
        spellcheckAccessed: false,
        mp3Accessed: true,
        extendedTimeAccessed: false,
        immersiveReaderAccessed: false,
        ...extra,
      },
      textual: {},
      singleChoice: {},
      multipleChoice: {},
      wordGap: {},
    });
  });

  it('keeps every digit of ids past 2^53', () => {
    const exam = { examDetails: { ...DETAILS, examId: '9007199254740993', studentId: '-9223372036854775808' } };
    const file = answerFile(createStore(state(exam)).getState());
    expect(file?.rawData).toContain('"examRecord":{"examId":9007199254740993,');
    expect(file?.rawData).toContain('"studentId":-9223372036854775808}');
  });

  it('writes everything else as JSON.stringify does', () => {
    const answers = {
      textual: { '5': { answer: '<p>"quoted" \\ \u2028 ä\n</p>', wordCount: 2, skipped: undefined } },
      multipleChoice: { '6': { selectedOptions: [1, 3], order: [], flag: null, ok: true } },
    };
    expect(jsonWithIntegers(answers)).toBe(JSON.stringify(answers));
  });

  it.each([
    ['no exam', { examDetails: null }, {}],
    ['no settings', { examDetailsSettings: null }, {}],
    ['no e-mail', {}, { user: null }],
  ])('is not made with %s', (_, exam, auth) => {
    expect(answerFile(createStore(state(exam, auth)).getState())).toBeNull();
  });
});

describe('keyboard layout at start', () => {
  const layout = (id: string, active: boolean) => ({ id, active, description: id });
  it.each([
    [[], undefined],
    [[layout('us', false), layout('fi', false)], 'us'],
    [[layout('us', true), layout('fi', true)], 'fi'],
    [[layout('us', true), layout('fi', false), layout('fi', true)], 'us'],
  ])('of %j is %j', (layouts, id) => {
    expect(layoutToActivate(layouts)?.id).toBe(id);
  });
});

describe('online hand-in', () => {
  const service = fakeAssignmentService();
  beforeEach(() => void freshFake());

  // An online student whose single-choice answer has changed.
  const changedAnswerStore = () =>
    createStore({
      ...state({}, { accessTokenExpiresAt: FUTURE, refreshTokenExpiresAt: FUTURE }),
      connectivity: { ...createStore().getState().connectivity, isOnline: true },
      answers: {
        ...createStore().getState().answers,
        singleChoice: { '5': { questionId: '5', selectedOption: '2' } },
        answersMetaData: { '5': { changed: true, revision: 0, answersBlockDeletion: {} } },
      },
    } as Partial<RootState>);

  it('hands in only after every changed answer has been saved', async () => {
    const store = changedAnswerStore();
    const release = service.backend.hold('SaveSingleChoiceAnswer');
    const handingIn = store.dispatch(handInOnline('/usb'));
    await waitUntil('the save to reach the backend', () => service.backend.calls.length > 0);
    // Long enough for a hand-in that did not wait for the save to arrive.
    await new Promise((resolve) => setTimeout(resolve, 300));
    expect(service.backend.calls.map((call) => call.method)).toEqual(['SaveSingleChoiceAnswer']);
    release();
    await handingIn;
    expect(service.backend.calls.map((call) => call.method)).toEqual(['SaveSingleChoiceAnswer', 'HandInExam']);
  });

  it('runs once however many ask, and a forced one that joins leaves no way back from its failure', async () => {
    const store = changedAnswerStore();
    store.dispatch(formOpened('handInForm'));
    store.dispatch(formOpened('autoHandInExitAppForm'));
    service.backend.answer('HandInExam', new ConnectError('exam is closed', Code.FailedPrecondition));
    const release = service.backend.hold('SaveSingleChoiceAnswer');
    const first = store.dispatch(handIn({ forced: false, path: '/usb' }));
    await waitUntil('the save to reach the backend', () => service.backend.calls.length > 0);
    const second = store.dispatch(handIn({ forced: true, path: '/usb' }));
    release();
    await Promise.all([first, second]);
    expect(service.backend.calls.map((call) => call.method)).toEqual(['SaveSingleChoiceAnswer', 'HandInExam']);
    expect(store.getState().form.open.map((form) => form.formName)).toEqual(['offlineHandInForced']);
  });
});

// Once the exam is handed in, every way to a hand-in, a second press, the time running out, a late
// lockdown error, starts nothing: no native step, no backend call, no dialog; only a lockdown error
// is still logged (and shown).
describe('a finished hand-in', () => {
  const service = fakeAssignmentService();

  it.each<[string, AppThunk<unknown>, string[]]>([
    ['the hand-in dialog', handIn({ forced: false, path: '/exam' }), []],
    ['the time-up dialog', handIn({ forced: true, path: '/exam' }), []],
    ['the USB hand-in', handInToUsb('offlineHandInInfo'), []],
    ['the time running out', timeRanOut(), []],
    ["the top bar's hand-in", openHandIn(), []],
    [
      'a lockdown error',
      handleLockdownError({ kind: 'critical', message: 'display mirrored' }, '/exam'),
      ['Error (F) - Critical lockdown error: display mirrored'],
    ],
  ])('%s starts nothing', async (_, request, logged) => {
    const fake = freshFake();
    const initial = createStore().getState();
    const store = createStore({
      ...state({ handedIn: true }, { accessTokenExpiresAt: FUTURE, refreshTokenExpiresAt: FUTURE }),
      connectivity: { ...initial.connectivity, isOnline: true },
      usb: { ...initial.usb, selectedDiskId: 'disk-1', selectedDiskPath: '/media/EXAMS' },
      form: { ...initial.form, open: [{ formName: 'lockdownStopForm', isModal: true, disableEscAndClick: true }] },
    } as Partial<RootState>);
    await store.dispatch(request);
    // Long enough for a step that was started to reach the native side or the backend.
    await new Promise((resolve) => setTimeout(resolve, 100));
    expect(fake.calls.map((call) => String(call.args.msg ?? call.cmd))).toEqual(logged);
    expect(service.backend.calls).toEqual([]);
    expect(store.getState().form.open.map((form) => form.formName)).toEqual(['lockdownStopForm']);
  });
});

describe("the top bar's hand-in", () => {
  // The web views close first; the time runs out meanwhile and its dialog asks for the hand-in.
  it('opens no second hand-in dialog over the time-up', async () => {
    const fake = freshFake({ held: ['close_all_webviews'] });
    const store = createStore(state({}));
    const opening = store.dispatch(openHandIn());
    await waitUntil('the web views to be closed', () => fake.calls.some((call) => call.cmd === 'close_all_webviews'));
    store.dispatch(formOpened('autoHandInExitAppForm'));
    fake.release('close_all_webviews');
    await opening;
    expect(store.getState().form.open.map((form) => form.formName)).toEqual(['autoHandInExitAppForm']);
  });
});

describe('lockdown stop', () => {
  beforeEach(() => void vi.useFakeTimers());
  afterEach(() => void vi.useRealTimers());

  // Runs the stop with `stop` and the outcomes reported so far.
  function run(stop: () => Promise<void>) {
    const outcomes: LockdownStopOutcome[] = [];
    const cancel = runLockdownStop(stop, (outcome) => outcomes.push(outcome));
    return { outcomes, cancel };
  }

  it('begins 2 s after the dialog opens and reports its outcome once', async () => {
    const stop = vi.fn(() => Promise.resolve());
    const { outcomes } = run(stop);
    await vi.advanceTimersByTimeAsync(1_999);
    expect(stop).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    expect(stop).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(120_000);
    expect(outcomes).toEqual([{ kind: 'stopped' }]);
  });

  it('gives up after 60 s, and a later outcome no longer counts', async () => {
    let finish = () => {};
    const { outcomes } = run(() => new Promise<void>((resolve) => (finish = resolve)));
    await vi.advanceTimersByTimeAsync(59_999);
    expect(outcomes).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(outcomes).toEqual([{ kind: 'timedOut' }]);
    finish();
    await vi.advanceTimersByTimeAsync(1_000);
    expect(outcomes).toEqual([{ kind: 'timedOut' }]);
  });

  it('reports a failed stop, and nothing once the dialog is gone', async () => {
    const failing = run(() => Promise.reject(new Error('refused')));
    const cancelled = run(() => Promise.resolve());
    cancelled.cancel();
    await vi.advanceTimersByTimeAsync(120_000);
    expect(failing.outcomes).toEqual([{ kind: 'failed', error: new Error('refused') }]);
    expect(cancelled.outcomes).toEqual([]);
  });
});
