// The assignment service's calls that need the student's session, as asynchronous actions, with
// their results converted for the state. Ids travel as exact 64-bit integers and are held as
// decimal texts, so none loses digits past 2^53.

import type { Message } from '@bufbuild/protobuf';
import type { Duration, Timestamp } from '@bufbuild/protobuf/wkt';
import { timestampDate } from '@bufbuild/protobuf/wkt';
import type { ActiveExam, GetActiveExamsResponse, StartUSBExamResponse } from '../gen/assignment/exam/v1/exam_calls_pb';
import type { ExamDetails as ExamDetailsMessage, StartOnlineExamResponse } from '../gen/assignment/exam/v1/exam_pb';
import type { GetQuestionsResponse } from '../gen/assignment/question/v1/question_pb';
import type { GetAnswersResponse } from '../gen/assignment/answer/v1/answer_pb';
import { LANGUAGES, type LanguageCode } from '../i18n';
import type { AppState } from '../store/app';
import { assignmentClientForSession, toActionError, type AuthState } from '../store/auth';
import { unauthenticatedClient, withinCallLimit, type AssignmentClient } from './client';
import { createAppAsyncThunk } from '../store/thunk';

export type Id = string;
// An id as the state holds it or as it came from elsewhere; sent as a 64-bit integer.
export type IdInput = Id | number | bigint;

const toWire = (id: IdInput): bigint => BigInt(id);
const fromWire = (id: bigint): Id => id.toString();
const isoTime = (time: Timestamp | undefined): string | null => (time ? timestampDate(time).toISOString() : null);
const wholeSeconds = (duration: Duration | undefined): number => Number(duration?.seconds ?? 0n);

interface State {
  app: AppState;
  auth: AuthState;
}

// One call with the session's client: the token check first, errors as the error display takes them.
function sessionCall<Args, Result>(
  type: string,
  call: (client: AssignmentClient, args: Args, state: State) => Promise<Result>,
) {
  return createAppAsyncThunk(type, async (args: Args, api) => {
    try {
      const client = await assignmentClientForSession(api);
      return await call(client, args, api.getState());
    } catch (error) {
      return api.rejectWithValue(toActionError(error));
    }
  });
}

export interface ActiveExamItem {
  examId: Id;
  title: string;
  studentId: Id;
  courseTitle: string;
}

const toActiveExam = (exam: ActiveExam): ActiveExamItem => ({
  examId: fromWire(exam.examId),
  title: exam.title,
  studentId: fromWire(exam.studentId),
  courseTitle: exam.courseTitle,
});

export interface ExternalTool {
  id: Id;
  organizationId: Id;
  title: string;
  description: string;
  logo: string;
  landingPageUrl: string;
  landingPageEditable: boolean;
  singlePageUrls: string[];
  partialDomainAccessUrls: string[];
  domainUrls: string[];
  requiredPermissions: number;
  requiredPermissionsEditable: boolean;
}

export interface ExamDetails {
  studentId: Id;
  examId: Id;
  title: string;
  creatorFullName: string;
  organizationTitle: string;
  courseTitle: string;
  status: number;
  // Whole seconds.
  duration: number;
  startTime: string | null;
  studentStartTime: string | null;
  description: string;
  descriptionHtml: string;
  openBook: boolean;
  remoteProctoring: boolean;
  rightToLeft: boolean;
  randomizeQuestions: boolean;
  randomizeChoices: boolean;
  lockedQuestionOrder: boolean;
  allowExternalPaste: boolean;
  externalTools: ExternalTool[];
  durationSetting: number;
  orgId: Id;
}

// A message's own fields: its bookkeeping (type name, unknown fields) stays out of the state.
type Fields<M extends Message> = Omit<M, '$typeName' | '$unknown'>;
function fieldsOf<M extends Message>(message: M): Fields<M> {
  const own = ([key]: [string, unknown]) => key !== '$typeName' && key !== '$unknown';
  return Object.fromEntries(Object.entries(message).filter(own)) as Fields<M>;
}

export function toExamDetails(details: ExamDetailsMessage | undefined): ExamDetails | null {
  if (!details) return null;
  const { externalTools, ...rest } = fieldsOf(details);
  return {
    ...rest,
    studentId: fromWire(details.studentId),
    examId: fromWire(details.examId),
    orgId: fromWire(details.orgId),
    duration: wholeSeconds(details.duration),
    startTime: isoTime(details.startTime),
    studentStartTime: isoTime(details.studentStartTime),
    externalTools: externalTools.map((tool) => ({
      ...fieldsOf(tool),
      id: fromWire(tool.id),
      organizationId: fromWire(tool.organizationId),
    })),
  };
}

export interface ExamStart {
  confirmedStartTime: string | null;
  spellcheckAllowed: boolean;
  textToSpeechAllowed: boolean;
  usbAudioAllowed: boolean;
  immersiveReaderAllowed: boolean;
  extendedTimeSetting: number;
  // A decimal text.
  extendedTimePercent: string;
  textToSpeechAccessed: boolean;
  spellcheckAccessed: boolean;
  mp3Accessed: boolean;
  extendedTimeAccessed: boolean;
  immersiveReaderAccessed: boolean;
}

export const toExamStart = (start: StartOnlineExamResponse | StartUSBExamResponse): ExamStart => ({
  confirmedStartTime: isoTime(start.confirmedStartTime),
  spellcheckAllowed: start.spellcheckAllowed,
  textToSpeechAllowed: start.textToSpeechAllowed,
  usbAudioAllowed: start.usbAudioAllowed,
  immersiveReaderAllowed: start.immersiveReaderAllowed,
  extendedTimeSetting: start.extendedTimeSetting,
  extendedTimePercent: start.extendedTimePercent.toString(),
  textToSpeechAccessed: false,
  spellcheckAccessed: false,
  mp3Accessed: false,
  extendedTimeAccessed: false,
  immersiveReaderAccessed: false,
});

interface ExamOfStudent {
  examId: IdInput;
  studentId: IdInput;
}

export const getActiveExams = sessionCall('exam/getActiveExams', async (client, email: string) => {
  const response: GetActiveExamsResponse = await client.getActiveExams({ email });
  return response.activeExams.map(toActiveExam);
});

export const getExamDetails = sessionCall('exam/getExamDetails', async (client, args: ExamOfStudent) =>
  toExamDetails(
    (await client.getExamDetails({ examId: toWire(args.examId), studentId: toWire(args.studentId) })).examDetails,
  ),
);

export const searchExamDetails = sessionCall(
  'exam/searchExamDetails',
  async (client, args: { examId: IdInput; email: string }) =>
    toExamDetails((await client.searchExamDetails({ examId: toWire(args.examId), email: args.email })).examDetails),
);

export const startOnlineExam = sessionCall('exam/startOnlineExam', async (client, args: ExamOfStudent) =>
  toExamStart(await client.startOnlineExam({ examId: toWire(args.examId), studentId: toWire(args.studentId) })),
);

export const startUsbExam = sessionCall(
  'exam/startUsbExam',
  async (client, args: { examId: IdInput; email: string }) => {
    const response = await client.startUSBExam({ examId: toWire(args.examId), email: args.email });
    return { ...toExamStart(response), studentId: fromWire(response.studentId) };
  },
);

export interface AidsAccessed {
  textToSpeechAccessed: boolean;
  spellcheckAccessed: boolean;
  mp3Accessed: boolean;
  extendedTimeAccessed: boolean;
  immersiveReaderAccessed: boolean;
}

export const handInOnlineExam = sessionCall(
  'exam/handInOnlineExam',
  async (client, args: ExamOfStudent & AidsAccessed) => {
    await client.handInExam(
      { ...args, examId: toWire(args.examId), studentId: toWire(args.studentId) },
      withinCallLimit,
    );
    return null;
  },
);

// The messages as they came; the exam-taking view converts them into its own state.
export const getQuestions = sessionCall(
  'questions/getQuestions',
  async (client, examId: IdInput): Promise<GetQuestionsResponse> => client.getQuestions({ examId: toWire(examId) }),
);

export const getAnswers = sessionCall(
  'answers/getAnswers',
  async (client, args: ExamOfStudent): Promise<GetAnswersResponse> =>
    client.getAnswers({ examId: toWire(args.examId), studentId: toWire(args.studentId) }),
);

// Answers are sent without their time of change; the backend stamps its own. A save that has
// no answer within the call limit fails, and its answer stays marked as changed.
export const remoteSaveSingleChoiceAnswer = sessionCall(
  'answers/remoteSaveSingleChoiceAnswer',
  async (client, args: ExamOfStudent & { questionId: IdInput; selectedOption: IdInput }) => {
    await client.saveSingleChoiceAnswer(
      {
        examId: toWire(args.examId),
        studentId: toWire(args.studentId),
        answer: { questionId: toWire(args.questionId), selectedOption: toWire(args.selectedOption) },
      },
      withinCallLimit,
    );
    return null;
  },
);

export const remoteSaveMultipleChoiceAnswer = sessionCall(
  'answers/remoteSaveMultipleChoiceAnswer',
  async (client, args: ExamOfStudent & { questionId: IdInput; selectedOptions: IdInput[] }) => {
    await client.saveMultipleChoiceAnswer(
      {
        examId: toWire(args.examId),
        studentId: toWire(args.studentId),
        answer: { questionId: toWire(args.questionId), selectedOptions: args.selectedOptions.map(toWire) },
      },
      withinCallLimit,
    );
    return null;
  },
);

export const remoteSaveWordGapAnswer = sessionCall(
  'answers/remoteSaveWordGapAnswer',
  async (client, args: ExamOfStudent & { questionId: IdInput; gapEntries: { id: string; phrase: string }[] }) => {
    await client.saveWordGapAnswer(
      {
        examId: toWire(args.examId),
        studentId: toWire(args.studentId),
        answer: { questionId: toWire(args.questionId), gapEntries: args.gapEntries },
      },
      withinCallLimit,
    );
    return null;
  },
);

// The proctor sees the student's full name and the UI language's own name.
export const generateProctoringToken = sessionCall(
  'proctoring/token',
  async (client, args: ExamOfStudent & { language: LanguageCode }, state) => {
    const user = state.auth.user;
    const language = Object.entries(LANGUAGES).find(([, code]) => code === args.language)?.[0] ?? 'English';
    const response = await client.generateProctoringToken({
      name: `${user?.firstName ?? ''} ${user?.lastName ?? ''}`,
      studentId: toWire(args.studentId),
      examId: toWire(args.examId),
      language,
    });
    return response.token;
  },
);

export interface ImmersiveReaderToken {
  accessToken: string;
  // Seconds.
  expiresIn: number;
}

// Asked without the student's token.
export async function getImmersiveReaderToken(region: AppState['region']): Promise<ImmersiveReaderToken> {
  const response = await unauthenticatedClient(region).getImmersiveReaderToken({});
  return { accessToken: response.accessToken, expiresIn: Number(response.expiresIn) };
}
