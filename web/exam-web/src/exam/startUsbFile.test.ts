import { describe, expect, it } from 'vitest';
import { create, toJson } from '@bufbuild/protobuf';
import { timestampFromDate } from '@bufbuild/protobuf/wkt';
import { ExamDetailsSchema, StartOnlineExamResponseSchema } from '../gen/assignment/exam/v1/exam_pb';
import { GetQuestionsResponseSchema } from '../gen/assignment/question/v1/question_pb';
import { GetAnswersResponseSchema } from '../gen/assignment/answer/v1/answer_pb';
import { parseExamFile } from './startUsbFile';

const ids = [1n, 2n, 3n, 4n, 5n];
const START = '2030-01-01T08:00:00.000Z';

function file(randomizeQuestions: boolean): string {
  return JSON.stringify({
    examDetails: toJson(
      ExamDetailsSchema,
      create(ExamDetailsSchema, {
        examId: 9007199254740993n,
        orgId: 3n,
        title: 'Chemistry',
        duration: { seconds: 5400n },
        studentStartTime: timestampFromDate(new Date(START)),
        randomizeQuestions,
      }),
    ),
    examDetailsSettings: toJson(
      StartOnlineExamResponseSchema,
      create(StartOnlineExamResponseSchema, { usbAudioAllowed: true }),
    ),
    questions: toJson(
      GetQuestionsResponseSchema,
      create(GetQuestionsResponseSchema, {
        order: ids.map((questionId) => ({ questionId, questionType: 2 })),
        singleChoice: Object.fromEntries(
          ids.map((questionId) => [String(questionId), { questionBase: { questionId, title: `Q${questionId}` } }]),
        ),
      }),
    ),
    questionImages: { '1': ['AAA', 'BBB'] },
    answers: toJson(
      GetAnswersResponseSchema,
      create(GetAnswersResponseSchema, {
        singleChoice: Object.fromEntries(ids.map((questionId) => [String(questionId), { questionId }])),
      }),
    ),
    futureField: true,
  });
}

describe('exam file from a USB drive', () => {
  it('gives the exam details, the settings started at the file start time, images by place and answers', () => {
    const exam = parseExamFile(file(false));
    expect(exam.examDetails).toMatchObject({
      examId: '9007199254740993',
      orgId: '3',
      title: 'Chemistry',
      duration: 5400,
      isDemoExam: false,
    });
    expect(exam.examDetailsSettings).toMatchObject({
      confirmedStartTime: START,
      usbAudioAllowed: true,
      textToSpeechAccessed: false,
      extendedTimeAccessed: false,
    });
    expect(exam.questionImages).toEqual({ '1': { '0': 'AAA', '1': 'BBB' } });
    expect(exam.questions.order.map((item) => item.questionId)).toEqual(['1', '2', '3', '4', '5']);
    expect(Object.keys(exam.answers.singleChoice).sort()).toEqual(['1', '2', '3', '4', '5']);
  });

  it('shuffles the questions with the one seed of USB exams when the exam asks for it', () => {
    const order = parseExamFile(file(true)).questions.order.map((item) => item.questionId);
    // The order every student of a USB exam gets, from the seed 123456789.
    expect(order).toEqual(['2', '3', '4', '5', '1']);
  });

  it.each([['not json'], ['{}'], ['{"examDetails": {"examId": "x"}}']])('refuses %j', (text) => {
    expect(() => parseExamFile(text)).toThrow();
  });
});
