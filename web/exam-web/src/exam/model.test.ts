import { describe, expect, it } from 'vitest';
import { readFileSync } from 'node:fs';
import { textualAnswerRecord } from './flows';
import {
  emptyAnswerMaps,
  isEmptyAnswer,
  mergeAnswers,
  questionSteps,
  questionToStart,
  seededShuffle,
  shuffleQuestions,
  toLoadedQuestions,
  type AnswerMaps,
  type QuestionType,
} from './model';
import { uuidV4 } from './uuid';
import { countWords, keyRefusedAtLimit, limitLabel, truncateToLimit } from './wordLimit';

const t = (key: string) =>
  key.replace('exam.editor.', '').replace('softLimit', 'soft limit').replace('hardLimit', 'hard limit');

describe('seeded shuffle', () => {
  // The orders students see: pinned, so that a student's order never changes between versions.
  it.each([
    [10, 123456789, [6, 2, 3, 4, 5, 0, 7, 8, 9, 1]],
    [7, 3, [4, 2, 3, 0, 5, 6, 1]],
    [7, 2024, [0, 6, 1, 2, 5, 3, 4]],
    [7, 31337, [0, 5, 1, 4, 2, 6, 3]],
    [8, 5678 * 1234, [4, 2, 3, 0, 5, 6, 7, 1]],
    [9, 0, [1, 2, 3, 4, 5, 6, 7, 8, 0]],
    [1, 5, [0]],
    [0, 5, []],
  ])('shuffles %i items with seed %i into %j', (n, seed, order) => {
    expect(seededShuffle([...Array(n).keys()], seed)).toEqual(order);
  });
  it('gives equal products of student and exam id the same order', () => {
    expect(seededShuffle([1, 2, 3, 4, 5], 6 * 35)).toEqual(seededShuffle([1, 2, 3, 4, 5], 14 * 15));
  });
});

describe('emptiness', () => {
  it.each<[QuestionType, unknown, boolean]>([
    ['textual', { answerBlocks: [{ body: '' }, { body: '' }] }, true],
    ['textual', { answerBlocks: [{ body: '' }, { body: '<svg/>' }] }, false],
    ['singleChoice', { selectedOption: '0' }, true],
    ['singleChoice', { selectedOption: '-3' }, true],
    ['singleChoice', { selectedOption: '2' }, false],
    ['multipleChoice', { selectedOptions: [] }, true],
    ['multipleChoice', { selectedOptions: ['1'] }, false],
    ['wordGap', { gapEntries: [{ id: 'a', phrase: '' }] }, true],
    [
      'wordGap',
      {
        gapEntries: [
          { id: 'a', phrase: '' },
          { id: 'b', phrase: 'x' },
        ],
      },
      false,
    ],
    ['wordGap', undefined, true],
  ])('%s %j is empty: %s', (type, answer, empty) => {
    expect(isEmptyAnswer(type, answer as never)).toBe(empty);
  });
});

describe('merging the local copy', () => {
  const base = Date.parse('2026-01-05T10:00:00.000Z');
  const at = (offset: number | undefined) => (offset === undefined ? undefined : new Date(base + offset).toISOString());
  const single = (option: string, offset?: number) => ({
    questionId: '5',
    selectedOption: option,
    updatedAt: at(offset),
  });
  const maps = (answer?: ReturnType<typeof single>): AnswerMaps => ({
    ...emptyAnswerMaps(),
    singleChoice: answer ? { '5': answer } : {},
  });
  it.each([
    ['no local answer keeps the backend one', single('2', 0), undefined, '2'],
    ['an empty backend answer takes the local one', single('0', 50_000), single('3', 0), '3'],
    ['a missing backend answer takes the local one', undefined, single('3', 0), '3'],
    ['exactly 10 000 ms older keeps the backend one', single('2', 0), single('3', 10_000), '2'],
    ['10 001 ms older takes the local one', single('2', 0), single('3', 10_001), '3'],
    ['a newer backend answer stays', single('2', 20_000), single('3', 0), '2'],
    ['without a backend time the backend one stays', single('2', undefined), single('3', 50_000), '2'],
  ])('%s', (_, remote, local, chosen) => {
    expect(mergeAnswers(maps(remote), local && maps(local)).singleChoice['5'].selectedOption).toBe(chosen);
  });
});

describe('word limits', () => {
  it.each([
    ['one two three', 3],
    ['12 345 6.7', 0],
    ['  spaced\n\tout  words ', 3],
    ['åsa äter ölandskaka', 3],
    ['Привет мир 你好', 3],
    ['a1 42 b', 2],
    ['', 0],
  ])('counts %j as %i words', (text, count) => {
    expect(countWords(text)).toBe(count);
  });

  it.each([
    [1, 1, 40, '1 word '],
    [4, 1, 40, '4 words '],
    [4, 2, 3, '4 of 3 words soft limit'],
    [1, 3, 3, '1 of 3 word hard limit'],
    [2, 0, 0, '2 words hard limit'],
  ])('labels %i words with limit kind %i of %i as %j', (count, kind, value, label) => {
    expect(limitLabel(count, kind, value, t)).toBe(label);
  });

  const press = (key: string, extra: Partial<{ altKey: boolean; ctrlKey: boolean }> = {}) => ({
    key,
    altKey: false,
    ctrlKey: false,
    metaKey: false,
    ...extra,
  });
  // Where a change was refused, no printable key but Space joins the word it was to end or start.
  it.each([
    [' ', false, false],
    [' ', true, false],
    ['Enter', true, false],
    ['Tab', true, false],
    ['x', false, true, { altKey: true }],
    ['x', false, false],
    ['.', false, false],
    ['x', true, true],
    ['ö', true, true],
    ['4', true, true],
    ['Backspace', true, false],
    ['ArrowLeft', true, false],
    ['Unidentified', true, false],
    ['z', true, false, { ctrlKey: true }],
  ] as [string, boolean, boolean, object?][])(
    'at the limit %j, right after a refusal %s, is refused: %s',
    (key, afterRefusal, refused, extra) => {
      expect(keyRefusedAtLimit(press(key, extra ?? {}), afterRefusal)).toBe(refused);
    },
  );

  it('cuts a text over the limit to its first parts', () => {
    expect(truncateToLimit(' one  two\nthree four ', 3)).toBe('one two three');
  });
});

describe('the textual answer record', () => {
  it('is exactly the shared contract for a loaded answer', () => {
    const contract = JSON.parse(
      readFileSync(new URL('../../../../testdata/answer-contract/textual-answer.json', import.meta.url), 'utf8'),
    );
    const answer = {
      ...contract.answer,
      answerBlocks: contract.answer.answerBlocks.map((b: object) => ({ ...b, extra: 1 })),
    };
    expect(textualAnswerRecord(contract.examId, contract.studentId, answer)).toEqual(contract);
  });
  it('leaves out the time of an answer created since loading', () => {
    const record = textualAnswerRecord('1', '2', { questionId: '3', answerBlocks: [], version: 3 });
    expect(Object.keys(record.answer)).toEqual(['questionId', 'answerBlocks', 'version']);
  });
});

describe('uuid', () => {
  it('is a version 4 UUID', () => {
    expect(uuidV4()).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  });
});

describe('questions from the backend', () => {
  it('take texts as ids, types and restrictions by name, and fresh resource ids', async () => {
    const { create } = await import('@bufbuild/protobuf');
    const { GetQuestionsResponseSchema } = await import('../gen/assignment/question/v1/question_pb');
    const response = create(GetQuestionsResponseSchema, {
      order: [0, 1, 2, 3, 4].map((type, i) => ({ questionId: 9007199254740993n + BigInt(i), questionType: type })),
      multipleChoice: {
        '9007199254740996': {
          questionBase: {
            questionId: 9007199254740996n,
            onlineResources: [0, 1, 2, 3].map((restriction) => ({ url: 'u', navigationRestriction: restriction })),
          },
          options: [{ id: 1n }, { id: 2n }, { id: 3n }],
          maxSelections: 2n,
        },
      },
    });
    let next = 0;
    const questions = toLoadedQuestions(response, () => `id${next++}`);
    expect(questions.order).toEqual([
      { questionId: '9007199254740993', questionType: 'textual' },
      { questionId: '9007199254740994', questionType: 'textual' },
      { questionId: '9007199254740995', questionType: 'singleChoice' },
      { questionId: '9007199254740996', questionType: 'multipleChoice' },
      { questionId: '9007199254740997', questionType: 'wordGap' },
    ]);
    const question = questions.multipleChoice['9007199254740996'];
    expect(question.maxSelections).toBe(2);
    expect(
      question.questionBase.onlineResources.map((resource) => [resource.id, resource.navigationRestriction]),
    ).toEqual([
      ['id0', 'SinglePage'],
      ['id1', 'SinglePage'],
      ['id2', 'Domain'],
      ['id3', 'CloudDocument'],
    ]);
    const shuffled = shuffleQuestions(questions, { randomizeQuestions: true, randomizeChoices: true }, 3);
    expect(shuffled.order.map((item) => item.questionId.slice(-2))).toEqual(['97', '95', '96', '93', '94']);
    expect(shuffled.multipleChoice['9007199254740996'].options.map((option) => option.id)).toEqual(['2', '3', '1']);
    expect(shuffleQuestions(questions, { randomizeQuestions: false, randomizeChoices: false }, 3)).toEqual(questions);
  });
});

describe('question order', () => {
  const order = ['1', '2', '3'].map((questionId) => ({ questionId, questionType: 'textual' as const }));
  const [first, second, third] = order;

  it.each([
    ['the first, free', '1', false, { previous: null, next: second, confirmNext: false }],
    ['the middle, free', '2', false, { previous: first, next: third, confirmNext: false }],
    ['the last, free', '3', false, { previous: second, next: null, confirmNext: false }],
    ['the first, locked', '1', true, { previous: null, next: second, confirmNext: true }],
    ['the middle, locked', '2', true, { previous: null, next: third, confirmNext: true }],
    ['the last, locked', '3', true, { previous: null, next: null, confirmNext: true }],
  ])('leads from %s question', (_, questionId, locked, steps) => {
    expect(questionSteps(order, questionId, locked)).toEqual(steps);
  });

  it.each([
    ['free, where the student was', false, second, first],
    ['locked, where the student was', true, second, second],
    ['locked, with nothing reached yet', true, null, first],
    [
      'locked, with a question no longer in the exam',
      true,
      { questionId: '9', questionType: 'textual' as const },
      first,
    ],
  ])('starts %s', (_, locked, latest, start) => {
    expect(questionToStart(order, locked, latest)).toEqual(start);
  });
  it('starts nowhere without questions', () => {
    expect(questionToStart([], true, null)).toBeNull();
  });
});
