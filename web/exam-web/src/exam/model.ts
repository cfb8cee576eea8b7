// The exam page's questions and answers as the state holds them, and the pure rules over them:
// conversion of the backend's messages, emptiness, the merge of backend and local answers and the
// seeded shuffle. Ids of the backend are decimal texts here, never numbers.

import { timestampDate, type Timestamp } from '@bufbuild/protobuf/wkt';
import type {
  GetQuestionsResponse,
  OnlineResource as OnlineResourceMessage,
  Option as OptionMessage,
  QuestionBase as QuestionBaseMessage,
} from '../gen/assignment/question/v1/question_pb';
import type { GetAnswersResponse } from '../gen/assignment/answer/v1/answer_pb';
import { uuidV4 } from './uuid';

export type QuestionType = 'textual' | 'singleChoice' | 'multipleChoice' | 'wordGap';
export const QUESTION_TYPES: QuestionType[] = ['textual', 'singleChoice', 'multipleChoice', 'wordGap'];

export interface OrderItem {
  questionId: string;
  questionType: QuestionType;
}

export type NavigationRestriction = 'SinglePage' | 'Domain' | 'CloudDocument';

export interface OnlineResource {
  id: string;
  type: number;
  url: string;
  title: string;
  navigationRestriction: NavigationRestriction;
}

export interface QuestionBase {
  questionId: string;
  title: string;
  about: string;
  bodyHtml: string;
  maxScore: number;
  onlineResources: OnlineResource[];
  isBookmarked: boolean;
  isAnswered: boolean;
}

export const TEXTUAL_LIMIT = { UNSPECIFIED: 0, NONE: 1, SOFT: 2, HARD: 3 } as const;

export interface ChoiceOption {
  id: string;
  title: string;
  about: string;
  right: boolean;
}
export interface TextualQuestion {
  questionBase: QuestionBase;
  limit: number;
  limitValue: number;
  keywords: string[];
}
export interface SingleChoiceQuestion {
  questionBase: QuestionBase;
  options: ChoiceOption[];
}
export interface MultipleChoiceQuestion {
  questionBase: QuestionBase;
  options: ChoiceOption[];
  // 0 is no limit; the demo exam carries it as a decimal text.
  maxSelections: number | string;
}
export interface WordGapQuestion {
  questionBase: QuestionBase;
  blanks: { guid: string; validations: unknown[] }[];
}

export interface QuestionMaps {
  textual: Record<string, TextualQuestion>;
  singleChoice: Record<string, SingleChoiceQuestion>;
  multipleChoice: Record<string, MultipleChoiceQuestion>;
  wordGap: Record<string, WordGapQuestion>;
}
export type AnyQuestion = QuestionMaps[QuestionType][string];

export interface LoadedQuestions extends QuestionMaps {
  order: OrderItem[];
}

export const BLOCK_TYPE = { HTML: 1, SVG: 3 } as const;

export interface AnswerBlock {
  blockId: number;
  type: number;
  body: string;
  wordCount: number;
}
export interface TextualAnswer {
  questionId: string;
  answerBlocks: AnswerBlock[];
  version: number;
  updatedAt?: string;
}
export interface SingleChoiceAnswer {
  questionId: string;
  selectedOption: string;
  updatedAt?: string;
}
export interface MultipleChoiceAnswer {
  questionId: string;
  selectedOptions: string[];
  updatedAt?: string;
}
export interface GapEntry {
  id: string;
  phrase: string;
}
export interface WordGapAnswer {
  questionId: string;
  gapEntries: GapEntry[];
  updatedAt?: string;
}
export interface AnswerMaps {
  textual: Record<string, TextualAnswer>;
  singleChoice: Record<string, SingleChoiceAnswer>;
  multipleChoice: Record<string, MultipleChoiceAnswer>;
  wordGap: Record<string, WordGapAnswer>;
}
export type AnyAnswer = AnswerMaps[QuestionType][string];

export const emptyAnswerMaps = (): AnswerMaps => ({ textual: {}, singleChoice: {}, multipleChoice: {}, wordGap: {} });

// The answer every textual answer starts from: one empty HTML block.
export const emptyHtmlBlock = (): AnswerBlock => ({ blockId: 0, type: BLOCK_TYPE.HTML, body: '', wordCount: 0 });

// A drawing's icon in the answer text names the block that holds its SVG.
export const DRAWING_ICON_SRC = '/drawing_icon.svg';
export const drawingSvgId = (questionId: string, blockId: number): string => `svg${questionId}-${blockId}`;

// The icon as a paragraph of its own, as the editor writes it.
export const drawingIconParagraph = (questionId: string, blockId: number): string =>
  `<p><img src="${DRAWING_ICON_SRC}" class="drawing-icon" alt="" svg-id="${drawingSvgId(questionId, blockId)}"></p>`;

const ORDER_TYPES: Record<number, QuestionType> = {
  0: 'textual',
  1: 'textual',
  2: 'singleChoice',
  3: 'multipleChoice',
  4: 'wordGap',
};
const RESTRICTIONS: Record<number, NavigationRestriction> = {
  0: 'SinglePage',
  1: 'SinglePage',
  2: 'Domain',
  3: 'CloudDocument',
};

const isoTime = (time: Timestamp | undefined): string | undefined =>
  time ? timestampDate(time).toISOString() : undefined;

function toQuestionBase(base: QuestionBaseMessage | undefined, newId: () => string): QuestionBase {
  return {
    questionId: (base?.questionId ?? 0n).toString(),
    title: base?.title ?? '',
    about: base?.about ?? '',
    bodyHtml: base?.bodyHtml ?? '',
    maxScore: base?.maxScore ?? 0,
    onlineResources: (base?.onlineResources ?? []).map((resource: OnlineResourceMessage) => ({
      id: newId(),
      type: resource.type,
      url: resource.url,
      title: resource.title,
      navigationRestriction: RESTRICTIONS[resource.navigationRestriction] ?? 'SinglePage',
    })),
    isBookmarked: false,
    isAnswered: false,
  };
}

const toOption = (option: OptionMessage): ChoiceOption => ({
  id: option.id.toString(),
  title: option.title,
  about: option.about,
  right: option.right,
});

const mapValues = <In, Out>(record: { [key: string]: In }, convert: (value: In) => Out): Record<string, Out> =>
  Object.fromEntries(Object.entries(record).map(([key, value]) => [key, convert(value)]));

// The backend's questions in the state's form; every online resource gets a fresh id.
export function toLoadedQuestions(response: GetQuestionsResponse, newId: () => string = uuidV4): LoadedQuestions {
  return {
    order: response.order.map((item) => ({
      questionId: item.questionId.toString(),
      questionType: ORDER_TYPES[item.questionType] ?? 'textual',
    })),
    textual: mapValues(response.textual, (q) => ({
      questionBase: toQuestionBase(q.questionBase, newId),
      limit: q.limit,
      limitValue: q.limitValue,
      keywords: q.keywords,
    })),
    singleChoice: mapValues(response.singleChoice, (q) => ({
      questionBase: toQuestionBase(q.questionBase, newId),
      options: q.options.map(toOption),
    })),
    multipleChoice: mapValues(response.multipleChoice, (q) => ({
      questionBase: toQuestionBase(q.questionBase, newId),
      options: q.options.map(toOption),
      maxSelections: Number(q.maxSelections),
    })),
    wordGap: mapValues(response.wordGap, (q) => ({
      questionBase: toQuestionBase(q.questionBase, newId),
      blanks: q.blanks.map((blank) => ({ guid: blank.guid, validations: [...blank.validations] })),
    })),
  };
}

// The backend's answers in the state's form.
export function toAnswerMaps(response: GetAnswersResponse): AnswerMaps {
  return {
    textual: mapValues(response.textual, (a) => ({
      questionId: a.questionId.toString(),
      answerBlocks: a.answerBlocks.map((block) => ({
        blockId: block.blockId,
        type: block.type,
        body: block.body,
        wordCount: block.wordCount,
      })),
      version: a.version,
      updatedAt: isoTime(a.updatedAt),
    })),
    singleChoice: mapValues(response.singleChoice, (a) => ({
      questionId: a.questionId.toString(),
      selectedOption: a.selectedOption.toString(),
      updatedAt: isoTime(a.updatedAt),
    })),
    multipleChoice: mapValues(response.multipleChoice, (a) => ({
      questionId: a.questionId.toString(),
      selectedOptions: a.selectedOptions.map(String),
      updatedAt: isoTime(a.updatedAt),
    })),
    wordGap: mapValues(response.wordGap, (a) => ({
      questionId: a.questionId.toString(),
      gapEntries: a.gapEntries.map((entry) => ({ id: entry.id, phrase: entry.phrase })),
      updatedAt: isoTime(a.updatedAt),
    })),
  };
}

// A question or an answer of a demo or exam-file record, read by its fields' names.
type LooseRecord = Record<string, unknown>;
interface LooseQuestion extends LooseRecord {
  questionBase?: LooseRecord;
  onlineResources?: unknown;
  options?: LooseRecord[];
}
// The records of each question type, by question id.
type LooseMaps = Partial<Record<QuestionType, Record<string, object>>>;

// Demo and exam-file records carry ids as numbers and resources beside the question base; both
// come into the state's form here.
export function normaliseQuestions(
  questions: LooseMaps & { order: { questionId: string | number; questionType: string | number }[] },
): LoadedQuestions {
  const maps: Record<string, Record<string, LooseRecord>> = {};
  for (const type of QUESTION_TYPES) {
    const source = (questions[type] ?? {}) as Record<string, LooseQuestion>;
    maps[type] = mapValues(source, ({ onlineResources, ...question }) => {
      const base = question.questionBase ?? {};
      return {
        ...question,
        questionBase: {
          ...base,
          questionId: String(base.questionId),
          onlineResources: base.onlineResources ?? onlineResources ?? [],
          isBookmarked: false,
          isAnswered: false,
        },
        ...(question.options && { options: question.options.map((option) => ({ ...option, id: String(option.id) })) }),
      };
    });
  }
  return {
    ...(maps as unknown as QuestionMaps),
    order: questions.order.map((item) => ({
      questionId: String(item.questionId),
      questionType:
        typeof item.questionType === 'number'
          ? (ORDER_TYPES[item.questionType] ?? 'textual')
          : (item.questionType as QuestionType),
    })),
  };
}

export function normaliseAnswers(answers: LooseMaps): AnswerMaps {
  const maps: Record<string, Record<string, LooseRecord>> = {};
  for (const type of QUESTION_TYPES)
    maps[type] = mapValues((answers[type] ?? {}) as Record<string, LooseRecord>, (answer) => {
      const normalised: LooseRecord = { ...answer, questionId: String(answer.questionId) };
      if ('selectedOption' in answer) normalised.selectedOption = String(answer.selectedOption ?? 0);
      if ('selectedOptions' in answer)
        normalised.selectedOptions = ((answer.selectedOptions ?? []) as unknown[]).map(String);
      return normalised;
    });
  return maps as unknown as AnswerMaps;
}

export const htmlText = (html: string): string => html.replace(/<[^>]*>/g, '').trim();

export function isEmptyAnswer(type: QuestionType, answer: AnyAnswer | undefined): boolean {
  if (!answer) return true;
  switch (type) {
    case 'textual':
      return (answer as TextualAnswer).answerBlocks.every((block) => block.body === '');
    case 'singleChoice': {
      const selected = Number((answer as SingleChoiceAnswer).selectedOption);
      return !(selected > 0);
    }
    case 'multipleChoice':
      return (answer as MultipleChoiceAnswer).selectedOptions.length === 0;
    case 'wordGap':
      return (answer as WordGapAnswer).gapEntries.every((entry) => entry.phrase === '');
  }
}

// A local answer wins over the backend's only when the backend's is older by more than this.
export const LOCAL_ANSWER_MARGIN_MS = 10_000;

// Merges the local copy into the backend's answers question by question: no local answer keeps
// the backend's; an empty backend answer takes the local one; otherwise the local one wins only
// when both carry a time and the backend's is more than the margin older.
export function mergeAnswers(remote: AnswerMaps, local: Partial<AnswerMaps> | undefined): AnswerMaps {
  const merged = emptyAnswerMaps();
  for (const type of QUESTION_TYPES) {
    const localAnswers = (local?.[type] ?? {}) as Record<string, AnyAnswer>;
    const ids = new Set([...Object.keys(remote[type]), ...Object.keys(localAnswers)]);
    for (const id of ids) {
      const backend = remote[type][id];
      const saved = localAnswers[id];
      let chosen = backend;
      if (saved && (!backend || isEmptyAnswer(type, backend))) chosen = saved;
      else if (saved && backend?.updatedAt && saved.updatedAt) {
        if (Date.parse(saved.updatedAt) - Date.parse(backend.updatedAt) > LOCAL_ANSWER_MARGIN_MS) chosen = saved;
      }
      (merged[type] as Record<string, AnyAnswer>)[id] = chosen;
    }
  }
  return merged;
}

// The seeded shuffle: r is drawn once from the seed, and every step swaps item t with item
// floor(r × (t + 1)), so equal seeds give equal orders.
export function seededShuffle<T>(items: readonly T[], seed: number): T[] {
  const x = Math.sin(seed) * 10_000;
  const r = x - Math.floor(x);
  const out = [...items];
  for (let t = out.length - 1; t >= 1; t--) {
    const j = Math.floor(r * (t + 1));
    [out[t], out[j]] = [out[j], out[t]];
  }
  return out;
}

// Exams read from USB drives are shuffled with one seed for everyone.
export const USB_SHUFFLE_SEED = 123456789;

export function shuffleQuestions(
  questions: LoadedQuestions,
  flags: { randomizeQuestions: boolean; randomizeChoices: boolean },
  seed: number,
): LoadedQuestions {
  const shuffled = { ...questions };
  if (flags.randomizeQuestions) shuffled.order = seededShuffle(questions.order, seed);
  if (flags.randomizeChoices) {
    shuffled.singleChoice = mapValues(questions.singleChoice, (q) => ({
      ...q,
      options: seededShuffle(q.options, seed),
    }));
    shuffled.multipleChoice = mapValues(questions.multipleChoice, (q) => ({
      ...q,
      options: seededShuffle(q.options, seed),
    }));
  }
  return shuffled;
}

export function questionOf(maps: QuestionMaps, item: OrderItem | null | undefined): AnyQuestion | undefined {
  return item ? maps[item.questionType][item.questionId] : undefined;
}

// Where a question's two buttons lead: back to the question before it, or to the exam information
// (null); forward to the question after it, or nowhere from the last (null). With a locked order
// there is no way back and every step forward is confirmed first.
export interface QuestionSteps {
  previous: OrderItem | null;
  next: OrderItem | null;
  confirmNext: boolean;
}

export function questionSteps(order: readonly OrderItem[], questionId: string, locked: boolean): QuestionSteps {
  const index = order.findIndex((candidate) => candidate.questionId === questionId);
  return {
    previous: locked || index <= 0 ? null : order[index - 1]!,
    next: order[index + 1] ?? null,
    confirmNext: locked,
  };
}

// The question the exam information leads into: with a locked order the one the student reached
// last (when it is still in the order), otherwise the first.
export function questionToStart(
  order: readonly OrderItem[],
  locked: boolean,
  latest: OrderItem | null,
): OrderItem | null {
  const reached = locked && latest ? order.find((item) => item.questionId === latest.questionId) : undefined;
  return reached ?? order[0] ?? null;
}
