// The demo exam the client carries in three languages. Each language's record is its own module,
// fetched only when the demo exam is asked for.

import { languageCode } from '../i18n';
import type { Answers, DemoExam, ExamDetails, ExamDetailsSettings, Questions } from './types';

export type * from './types';

const modules = import.meta.glob<DemoExam>('./*/demoExam.json', { import: 'default' });

async function loadDemoExam(languageName?: string): Promise<Partial<DemoExam>> {
  const key = `./${languageCode(languageName)}/demoExam.json`;
  try {
    return await modules[key]();
  } catch (error) {
    console.error('An error occurred while fetching the language data:', error);
    return {};
  }
}

const now = () => new Date().toISOString();

// The demo exam's details, started now.
export async function getDemoExamDetails(languageName?: string): Promise<ExamDetails | undefined> {
  const { examDetails } = await loadDemoExam(languageName);
  return examDetails && { ...examDetails, startTime: now() };
}

// The demo exam's settings, with the student's start now.
export async function getDemoExamSettings(languageName?: string): Promise<ExamDetailsSettings | undefined> {
  const { examDetailsSettings } = await loadDemoExam(languageName);
  return examDetailsSettings && { ...examDetailsSettings, studentStartTime: now() };
}

// The demo exam's questions as the module holds them.
export async function getDemoExamQuestions(languageName?: string): Promise<Questions | undefined> {
  return (await loadDemoExam(languageName)).questions;
}

const emptyTextual = (questionId: number) => ({
  questionId,
  answerBlocks: [{ blockId: 0, body: '', type: 1, wordCount: 0 }],
  version: 3,
});

// The demo exam's first answers: every question unanswered.
export function demoExamInitialAnswers(): Answers {
  return {
    textual: {
      '351037032': emptyTextual(351037032),
      '354827033': emptyTextual(354827033),
      '358467033': emptyTextual(358467033),
    },
    singleChoice: { '351027034': { questionId: 351027034, selectedOption: 0 } },
    multipleChoice: { '352037031': { questionId: 352037031, selectedOptions: [] } },
    wordGap: { '414477005': { questionId: 414477005, gapEntries: [] } },
  };
}
