// The demo exam's record: the exam settings, the exam details and the questions, in the shapes the
// exam files and the backend's exam details have.

export interface ExamDetailsSettings {
  immersiveReaderAllowed: boolean;
  spellcheckAllowed: boolean;
  textToSpeechAllowed: boolean;
  usbAudioAllowed: boolean;
  studentStartTime?: string;
}

export interface OnlineResource {
  id: string;
  url: string;
  type: number;
  title: string;
  navigationRestriction: 'SinglePage' | 'Domain' | 'CloudDocument';
}

export interface ExamDetails {
  creatorFullName: string;
  organizationTitle: string;
  title: string;
  openBook: boolean;
  duration: number;
  studentId: number;
  examId: number;
  startTime: string;
  externalTools: unknown[];
  status: number;
  remoteProctoring: boolean;
  rightToLeft: boolean;
  randomizeQuestions: boolean;
  randomizeChoices: boolean;
  lockedQuestionOrder: boolean;
  allowExternalPaste: boolean;
  isDemoExam: boolean;
  description: string;
  descriptionHtml: string;
}

export interface QuestionBase {
  questionId: string;
  isAnswered: boolean;
  isBookmarked: boolean;
  title: string;
  about: string;
  bodyHtml: string;
  maxScore: number;
}

interface Question {
  questionBase: QuestionBase;
  onlineResources: OnlineResource[];
}
export interface TextualQuestion extends Question {
  limit: number;
  limitValue: number;
  keywords: string[];
}
export interface ChoiceOption {
  id: number;
  title: string;
  about: string;
  right: boolean;
}
export interface SingleChoiceQuestion extends Question {
  options: ChoiceOption[];
}
export interface MultipleChoiceQuestion extends Question {
  options: ChoiceOption[];
  // A decimal text, as the exam data carries it.
  maxSelections: string;
}
export interface WordGapQuestion extends Question {
  blanks: { guid: string; validations: unknown[] }[];
}

export type QuestionType = 'textual' | 'singleChoice' | 'multipleChoice' | 'wordGap';

export interface Questions {
  order: { questionId: string; questionType: QuestionType }[];
  textual: Record<string, TextualQuestion>;
  singleChoice: Record<string, SingleChoiceQuestion>;
  multipleChoice: Record<string, MultipleChoiceQuestion>;
  wordGap: Record<string, WordGapQuestion>;
}

export interface DemoExam {
  examDetailsSettings: ExamDetailsSettings;
  examDetails: ExamDetails;
  questions: Questions;
}

// Answers as the exam page holds them.
export interface AnswerBlock {
  blockId: number;
  body: string;
  type: number;
  wordCount: number;
}
export interface TextualAnswer {
  questionId: number;
  answerBlocks: AnswerBlock[];
  version: number;
}
export interface SingleChoiceAnswer {
  questionId: number;
  selectedOption: number;
}
export interface MultipleChoiceAnswer {
  questionId: number;
  selectedOptions: number[];
}
export interface WordGapAnswer {
  questionId: number;
  gapEntries: unknown[];
}
export interface Answers {
  textual: Record<string, TextualAnswer>;
  singleChoice: Record<string, SingleChoiceAnswer>;
  multipleChoice: Record<string, MultipleChoiceAnswer>;
  wordGap: Record<string, WordGapAnswer>;
}
