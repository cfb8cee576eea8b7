import { describe, expect, it } from 'vitest';
import en from './en/demoExam.json';
import fi from './fi/demoExam.json';
import sv from './sv/demoExam.json';
import {
  demoExamInitialAnswers,
  getDemoExamDetails,
  getDemoExamQuestions,
  getDemoExamSettings,
  type DemoExam,
} from '.';

const QUESTION_IDS = ['351037032', '354827033', '351027034', '352037031', '414477005', '358467033'];

describe('demo exam', () => {
  it.each([
    ['English', 'DEMO EXAM', 'Question 1 - Text Question'],
    ['Suomi', 'DEMO EXAM', 'Question 1 - Text Question'],
    ['Svenska', 'Demoprov', 'Fråga 1 - Fritextfråga'],
    [undefined, 'DEMO EXAM', 'Question 1 - Text Question'],
  ])('in %s is titled %s', async (language, title, firstQuestion) => {
    const details = await getDemoExamDetails(language);
    const questions = await getDemoExamQuestions(language);
    expect(details?.title).toBe(title);
    expect(questions?.textual['351037032'].questionBase.title).toBe(firstQuestion);
  });

  it('carries the Finnish module byte for byte as the English one', () => {
    expect(fi).toEqual(en);
  });

  it.each([
    ['en', en as unknown as DemoExam],
    ['sv', sv as unknown as DemoExam],
  ])('%s holds the demo exam records', (_, exam) => {
    expect(exam.examDetailsSettings).toEqual({
      immersiveReaderAllowed: true,
      spellcheckAllowed: true,
      textToSpeechAllowed: true,
      usbAudioAllowed: true,
    });
    expect(exam.examDetails).toMatchObject({
      creatorFullName: 'Vornekal',
      organizationTitle: 'Vornekal school',
      openBook: true,
      duration: 600,
      studentId: 1,
      examId: 0,
      startTime: '',
      externalTools: [],
      status: 3,
      remoteProctoring: false,
      rightToLeft: false,
      randomizeQuestions: false,
      randomizeChoices: false,
      lockedQuestionOrder: false,
      allowExternalPaste: true,
      isDemoExam: true,
    });
    expect(exam.examDetails).not.toHaveProperty('orgId');
    const { questions } = exam;
    expect(questions.order.map((entry) => entry.questionId)).toEqual(QUESTION_IDS);
    expect(questions.order.map((entry) => entry.questionType)).toEqual([
      'textual',
      'textual',
      'singleChoice',
      'multipleChoice',
      'wordGap',
      'textual',
    ]);
    const all = [questions.textual, questions.singleChoice, questions.multipleChoice, questions.wordGap].flatMap(
      Object.values,
    );
    for (const question of all)
      expect(question.questionBase).toMatchObject({ isAnswered: false, isBookmarked: false, maxScore: 1 });
    expect(['351037032', '354827033', '358467033'].map((id) => questions.textual[id].limitValue)).toEqual([40, 40, 0]);
    expect(questions.singleChoice['351027034'].options).toHaveLength(2);
    expect(questions.multipleChoice['352037031'].maxSelections).toBe('2');
    expect(questions.multipleChoice['352037031'].options.map((option) => option.title)).toContain('Vornekal');
    const resources = questions.textual['354827033'].onlineResources;
    expect(resources.map((resource) => resource.navigationRestriction)).toEqual(['SinglePage', 'Domain']);
    for (const resource of resources) expect(resource.id).toMatch(/^[0-9a-f]{32}$/);
    const wordGap = questions.wordGap['414477005'];
    const gapIds = [...wordGap.questionBase.bodyHtml.matchAll(/qz-wg-id="([^"]+)"/g)].map((match) => match[1]);
    expect(wordGap.blanks.map((blank) => blank.guid)).toEqual(gapIds);
    expect(gapIds).toHaveLength(4);
  });

  it('starts the details and the settings now', async () => {
    const before = Date.now();
    const details = await getDemoExamDetails('English');
    const settings = await getDemoExamSettings('English');
    for (const time of [details!.startTime, settings!.studentStartTime!])
      expect(Date.parse(time)).toBeGreaterThanOrEqual(before - 1000);
  });

  it('answers nothing for every question at first', () => {
    const answers = demoExamInitialAnswers();
    expect(Object.keys(answers.textual).sort()).toEqual(['351037032', '354827033', '358467033']);
    expect(answers.textual['354827033']).toEqual({
      questionId: 354827033,
      answerBlocks: [{ blockId: 0, body: '', type: 1, wordCount: 0 }],
      version: 3,
    });
    expect(answers.singleChoice['351027034'].selectedOption).toBe(0);
    expect(answers.multipleChoice['352037031'].selectedOptions).toEqual([]);
    expect(answers.wordGap['414477005'].gapEntries).toEqual([]);
  });
});
