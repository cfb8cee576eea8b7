import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { fakeAssignmentService, freshFake, settle, waitUntil } from '../../tests/fake';
import { createStore, type AppStore, type RootState } from '../store';
import { singleChoiceChosen, textualChanged } from '../store/answers';
import { loadAnswers, saveAnswerRemotely, saveCurrentAnswerPeriodically } from './flows';
import { saveLocalCopy } from './localCopies';
import type { OrderItem } from './model';

describe('periodic saving', () => {
  beforeEach(() => void vi.useFakeTimers());
  afterEach(() => void vi.useRealTimers());

  it('saves the answer on screen every 30 s until it is stopped', () => {
    // On the demo exam a textual answer's save is one action: its removed drawings leave it.
    const store = createStore();
    const saves = vi.fn();
    store.subscribe(saves);
    const stop = store.dispatch(saveCurrentAnswerPeriodically({ questionId: '1', questionType: 'textual' }, '/demo'));
    vi.advanceTimersByTime(29_999);
    expect(saves).not.toHaveBeenCalled();
    vi.advanceTimersByTime(1);
    expect(saves).toHaveBeenCalledTimes(1);
    vi.advanceTimersByTime(30_000);
    expect(saves).toHaveBeenCalledTimes(2);
    stop();
    vi.advanceTimersByTime(60_000);
    expect(saves).toHaveBeenCalledTimes(2);
  });
});

const FUTURE = '2100-01-01T00:00:00.000Z';
const EMAIL = 'ada@school.example';
const DETAILS = { examId: '42', studentId: '7', duration: 3600, isDemoExam: false };

// A student in an online exam with one textual and one single-choice answer, both changed.
function examStore(): AppStore {
  const empty = createStore().getState().answers;
  return createStore({
    auth: {
      ...createStore().getState().auth,
      status: 'AUTHENTICATED',
      accessToken: 'a',
      refreshToken: 'r',
      accessTokenExpiresAt: FUTURE,
      refreshTokenExpiresAt: FUTURE,
      user: { firstName: 'Ada', lastName: 'Lovelace', email: EMAIL },
    },
    exam: { ...createStore().getState().exam, examDetails: DETAILS as never },
    answers: {
      ...empty,
      textual: {
        '5': { questionId: '5', version: 3, answerBlocks: [{ blockId: 0, type: 1, body: '<p>a</p>', wordCount: 1 }] },
      },
      singleChoice: { '6': { questionId: '6', selectedOption: '1' } },
      answersMetaData: {
        '5': { changed: true, revision: 0, answersBlockDeletion: {} },
        '6': { changed: true, revision: 0, answersBlockDeletion: {} },
      },
    },
  } as Partial<RootState>);
}

describe('saving to the backend', () => {
  const service = fakeAssignmentService();

  const SAVE_TEXT = 'save_textual_answer_stream';
  // Per kind: how its saves are held and read back, and one edit of the student.
  const KINDS = [
    {
      item: { questionId: '5', questionType: 'textual' } as OrderItem,
      hold: () => {
        const fake = freshFake({ held: [SAVE_TEXT] });
        return {
          sent: () => fake.calls.filter((call) => call.cmd === SAVE_TEXT),
          release: () => fake.release(SAVE_TEXT),
        };
      },
      edit: textualChanged({ questionId: '5', html: '<p>a b</p>', wordCount: 2 }),
      sentValue: (call: unknown) =>
        (call as { args: { textualAnswer: { answer: { answerBlocks: { body: string }[] } } } }).args.textualAnswer
          .answer.answerBlocks[0].body,
      values: ['<p>a</p>', '<p>a b</p>'],
    },
    {
      item: { questionId: '6', questionType: 'singleChoice' } as OrderItem,
      hold: () => {
        freshFake();
        const release = service.backend.hold('SaveSingleChoiceAnswer');
        return {
          sent: () => service.backend.calls.filter((call) => call.method === 'SaveSingleChoiceAnswer'),
          release,
        };
      },
      edit: singleChoiceChosen({ questionId: '6', optionId: '2' }),
      sentValue: (call: unknown) =>
        (call as { request: { answer: { selectedOption: string } } }).request.answer.selectedOption,
      values: ['1', '2'],
    },
  ];

  it.each(KINDS)('keeps a $item.questionType edit made during its save marked for the next', async (kind) => {
    const store = examStore();
    const { sent, release } = kind.hold();
    const first = store.dispatch(saveAnswerRemotely(kind.item));
    await waitUntil('the first save to be sent', () => sent().length === 1);
    store.dispatch(kind.edit);
    release();
    expect(await first).toBeNull();
    expect(store.getState().answers.answersMetaData[kind.item.questionId].changed).toBe(true);

    expect(await store.dispatch(saveAnswerRemotely(kind.item))).toBeNull();
    expect(sent().map(kind.sentValue)).toEqual(kind.values);
    expect(store.getState().answers.answersMetaData[kind.item.questionId].changed).toBe(false);
  });

  it.each(KINDS)('sends the $item.questionType saves of one answer one after another', async (kind) => {
    const store = examStore();
    const { sent, release } = kind.hold();
    const first = store.dispatch(saveAnswerRemotely(kind.item));
    await waitUntil('the first save to be sent', () => sent().length === 1);
    store.dispatch(kind.edit);
    const second = store.dispatch(saveAnswerRemotely(kind.item));
    // Long enough for a save that did not wait for the one before it.
    await new Promise((resolve) => setTimeout(resolve, 200));
    expect(sent()).toHaveLength(1);
    release();
    expect(await Promise.all([first, second])).toEqual([null, null]);
    expect(sent().map(kind.sentValue)).toEqual(kind.values);
    expect(store.getState().answers.answersMetaData[kind.item.questionId].changed).toBe(false);
  });

  // The native side cannot be told to stop a save: a later version waits until it has answered.
  it('fails a textual save for its caller after 30 s and sends no later version before the native side answers', async () => {
    vi.useFakeTimers();
    try {
      const store = examStore();
      const [textual] = KINDS;
      const { sent, release } = textual.hold();
      const outcomes: Record<string, unknown> = {};
      const save = (name: string) =>
        void store.dispatch(saveAnswerRemotely(textual.item)).then((outcome) => (outcomes[name] = outcome));
      save('first');
      await vi.advanceTimersByTimeAsync(0);
      expect(sent()).toHaveLength(1);
      store.dispatch(textual.edit);
      save('second');
      await vi.advanceTimersByTimeAsync(29_999);
      expect(outcomes).toEqual({});
      await vi.advanceTimersByTimeAsync(1);
      const timedOut = expect.objectContaining({ name: 'TimeoutError' });
      expect(outcomes).toEqual({ first: timedOut, second: timedOut });
      expect(sent()).toHaveLength(1);
      expect(store.getState().answers.answersMetaData[textual.item.questionId].changed).toBe(true);

      save('third');
      await vi.advanceTimersByTimeAsync(0);
      expect(sent()).toHaveLength(1);
      vi.useRealTimers();
      release();
      await waitUntil('the third save to settle', () => 'third' in outcomes);
      expect(outcomes.third).toBeNull();
      expect(sent().map(textual.sentValue)).toEqual(textual.values);
      expect(store.getState().answers.answersMetaData[textual.item.questionId].changed).toBe(false);
    } finally {
      vi.useRealTimers();
    }
  });
});

describe('loading answers', () => {
  fakeAssignmentService();
  beforeEach(() => void freshFake());

  it.each([
    ['continues a restarted exam with its stored remaining time', 123, 123],
    ['starts an exam without a stored time at its duration', null, 3600],
  ])('%s', async (_, stored, expected) => {
    await saveLocalCopy({ email: EMAIL, examId: '42', timeLeft: stored });
    const store = examStore();
    await store.dispatch(loadAnswers());
    await settle();
    expect(store.getState().timer.timeLeft).toBe(expected);
  });
});
