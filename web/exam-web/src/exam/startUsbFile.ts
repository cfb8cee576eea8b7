// An exam file from a USB drive as the native side hands it over: the converted exam record, each
// part in the protocol's JSON form, made into the state's exam details, settings, questions,
// question images and answers.

import { fromJson, type JsonValue } from '@bufbuild/protobuf';
import { ExamDetailsSchema, StartOnlineExamResponseSchema } from '../gen/assignment/exam/v1/exam_pb';
import { GetQuestionsResponseSchema } from '../gen/assignment/question/v1/question_pb';
import { GetAnswersResponseSchema } from '../gen/assignment/answer/v1/answer_pb';
import { toExamDetails, toExamStart } from '../backend/calls';
import type { UsbExam } from '../store/usb';
import { USB_SHUFFLE_SEED, shuffleQuestions, toAnswerMaps, toLoadedQuestions } from './model';

const READ = { ignoreUnknownFields: true };

// Each question's images by their place in the file's list.
function toQuestionImages(images: unknown): UsbExam['questionImages'] {
  if (!images || typeof images !== 'object') return {};
  return Object.fromEntries(
    Object.entries(images as Record<string, unknown>).map(([questionId, list]) => [
      questionId,
      Array.isArray(list) ? Object.fromEntries(list.map((image, index) => [String(index), String(image)])) : {},
    ]),
  );
}

// Throws when the text is not an exam record.
export function parseExamFile(text: string): UsbExam {
  const record = JSON.parse(text) as Record<string, JsonValue>;
  if (!record || typeof record.examDetails !== 'object') throw new Error('The exam file has no exam details');
  const details = toExamDetails(fromJson(ExamDetailsSchema, record.examDetails, READ));
  if (!details) throw new Error('The exam file has no exam details');
  const settings = toExamStart(fromJson(StartOnlineExamResponseSchema, record.examDetailsSettings ?? {}, READ));
  const questions = toLoadedQuestions(fromJson(GetQuestionsResponseSchema, record.questions ?? {}, READ));
  return {
    examDetails: { ...details, isDemoExam: false },
    examDetailsSettings: { ...settings, confirmedStartTime: details.studentStartTime },
    questionImages: toQuestionImages(record.questionImages),
    questions: shuffleQuestions(questions, details, USB_SHUFFLE_SEED),
    answers: toAnswerMaps(fromJson(GetAnswersResponseSchema, record.answers ?? {}, READ)),
  };
}
