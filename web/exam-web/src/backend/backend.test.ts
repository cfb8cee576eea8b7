// The frontend's backend calls against the fake assignment service on 127.0.0.1.

import { afterAll, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { create } from '@bufbuild/protobuf';
import { timestampFromDate } from '@bufbuild/protobuf/wkt';
import { Code, ConnectError, createClient } from '@connectrpc/connect';
import { createGrpcTransport } from '@connectrpc/connect-node';
import { AssignmentService } from '../gen/assignment/service/v1/service_pb';
import { startFakeBackend, type FakeBackend } from '../../tests/fake-backend';
import { freshFake } from '../../tests/fake';
import type { FakeNative } from '../../tests/fake-bridge';
import { createStore, type AppStore } from '../store';
import { login, loginWithLegacyToken, setCredentials, type Session } from '../store/auth';
import { storeKey } from '../settings/sealing';
import { forgetSettingsSession } from '../settings/store';
import { setBackendAddress } from './client';
import * as calls from './calls';

let backend: FakeBackend;
let store: AppStore;
let native: FakeNative;

const hour = 3_600_000;
const iso = (offset: number) => new Date(Date.now() + offset).toISOString();
const ts = (offset: number) => timestampFromDate(new Date(Date.now() + offset));
const session = (overrides: Partial<Session> = {}): Session => ({
  user: { firstName: 'Ada', lastName: 'Lovelace', email: 'ada@school.example' },
  accessToken: 'access-1',
  refreshToken: 'refresh-1',
  accessTokenExpiresAt: iso(hour),
  refreshTokenExpiresAt: iso(24 * hour),
  ...overrides,
});
// Past 2^53, where a JavaScript number would lose the last digit.
const bigId = '9007199254740993';

beforeAll(async () => {
  backend = await startFakeBackend();
  setBackendAddress(backend.webAddress);
});
afterAll(async () => {
  setBackendAddress(null);
  await backend.close();
});
beforeEach(() => {
  backend.reset();
  native = freshFake({ answers: { 'plugin:store|load': { ok: 7 } } });
  forgetSettingsSession();
  store = createStore();
});

describe('login', () => {
  it('sends the e-mail trimmed and in lower case and keeps the session', async () => {
    backend.answer('StandardLogin', {
      user: { firstName: 'Ada', lastName: 'Lovelace', email: 'ada@school.example' },
      accessToken: 'secret-access',
      refreshToken: 'secret-refresh',
      accessTokenExpiresAt: timestampFromDate(new Date('2030-01-02T03:04:05Z')),
      refreshTokenExpiresAt: timestampFromDate(new Date('2030-02-02T03:04:05Z')),
    });
    await store.dispatch(login({ email: '  Ada@School.Example ', password: 'pw' }));
    expect(backend.calls).toEqual([
      { method: 'StandardLogin', request: { email: 'ada@school.example', password: 'pw' }, authorization: null },
    ]);
    expect(store.getState().auth).toEqual({
      status: 'AUTHENTICATED',
      errorMessage: null,
      user: { firstName: 'Ada', lastName: 'Lovelace', email: 'ada@school.example' },
      accessToken: 'secret-access',
      refreshToken: 'secret-refresh',
      accessTokenExpiresAt: '2030-01-02T03:04:05.000Z',
      refreshTokenExpiresAt: '2030-02-02T03:04:05.000Z',
    });
    const headers = backend.headers[0]!;
    expect(headers.get('content-type')).toBe('application/grpc-web+proto');
    expect(headers.get('x-grpc-web')).toBe('1');
    expect(headers.get('x-user-agent')).toMatch(/^connect-es\/\d/);
    expect(headers.has('grpc-timeout')).toBe(false);
    // Neither the tokens nor the password reach the log.
    expect(JSON.stringify(native.calls)).not.toMatch(/secret|"pw"/);
  });

  it('a rejected login leaves the session empty with the server message', async () => {
    backend.answer('StandardLogin', new ConnectError('user or password incorrect', Code.Unauthenticated));
    const result = await store.dispatch(login({ email: 'a@b.c', password: 'wrong' }));
    expect(result.payload).toEqual({
      name: 'ConnectError',
      message: 'user or password incorrect',
      code: Code.Unauthenticated,
      type: Code.Unauthenticated,
    });
    expect(store.getState().auth).toMatchObject({
      status: 'UNAUTHENTICATED',
      errorMessage: 'user or password incorrect',
      accessToken: null,
    });
  });

  it('logs in with the token of a launch link', async () => {
    backend.answer('LoginWithLegacyToken', {
      accessToken: 'a',
      refreshToken: 'r',
      accessTokenExpiresAt: ts(hour),
      refreshTokenExpiresAt: ts(hour),
    });
    await store.dispatch(loginWithLegacyToken('legacy-42'));
    expect(backend.calls[0]).toMatchObject({ method: 'LoginWithLegacyToken', request: { legacyToken: 'legacy-42' } });
    expect(store.getState().auth.status).toBe('AUTHENTICATED');
  });
});

describe('calls with the session', () => {
  beforeEach(() => void store.dispatch(setCredentials(session())));

  const exam = { examId: bigId, studentId: '12' };
  const cases: { name: string; run: () => unknown; method: string; request: unknown }[] = [
    {
      name: 'active exams',
      run: () => calls.getActiveExams('ada@school.example'),
      method: 'GetActiveExams',
      request: { email: 'ada@school.example' },
    },
    {
      name: 'exam details',
      run: () => calls.getExamDetails(exam),
      method: 'GetExamDetails',
      request: { examId: bigId, studentId: '12' },
    },
    {
      name: 'search',
      run: () => calls.searchExamDetails({ examId: 5, email: 'e@x' }),
      method: 'SearchExamDetails',
      request: { examId: '5', email: 'e@x' },
    },
    {
      name: 'online start',
      run: () => calls.startOnlineExam(exam),
      method: 'StartOnlineExam',
      request: { examId: bigId, studentId: '12' },
    },
    {
      name: 'USB start',
      run: () => calls.startUsbExam({ examId: 5, email: 'e@x' }),
      method: 'StartUSBExam',
      request: { examId: '5', email: 'e@x' },
    },
    { name: 'questions', run: () => calls.getQuestions(bigId), method: 'GetQuestions', request: { examId: bigId } },
    {
      name: 'answers',
      run: () => calls.getAnswers(exam),
      method: 'GetAnswers',
      request: { examId: bigId, studentId: '12' },
    },
    {
      name: 'single choice',
      run: () => calls.remoteSaveSingleChoiceAnswer({ ...exam, questionId: '3', selectedOption: '4' }),
      method: 'SaveSingleChoiceAnswer',
      request: { examId: bigId, studentId: '12', answer: { questionId: '3', selectedOption: '4' } },
    },
    {
      name: 'multiple choice',
      run: () => calls.remoteSaveMultipleChoiceAnswer({ ...exam, questionId: '3', selectedOptions: ['4', 5] }),
      method: 'SaveMultipleChoiceAnswer',
      request: { examId: bigId, studentId: '12', answer: { questionId: '3', selectedOptions: ['4', '5'] } },
    },
    {
      name: 'word gap',
      run: () => calls.remoteSaveWordGapAnswer({ ...exam, questionId: '3', gapEntries: [{ id: 'g1', phrase: 'cat' }] }),
      method: 'SaveWordGapAnswer',
      request: {
        examId: bigId,
        studentId: '12',
        answer: { questionId: '3', gapEntries: [{ id: 'g1', phrase: 'cat' }] },
      },
    },
    {
      name: 'hand-in',
      run: () =>
        calls.handInOnlineExam({
          ...exam,
          textToSpeechAccessed: true,
          spellcheckAccessed: false,
          mp3Accessed: true,
          extendedTimeAccessed: false,
          immersiveReaderAccessed: true,
        }),
      method: 'HandInExam',
      request: {
        examId: bigId,
        studentId: '12',
        textToSpeechAccessed: true,
        mp3Accessed: true,
        immersiveReaderAccessed: true,
      },
    },
    {
      name: 'proctoring token',
      run: () => calls.generateProctoringToken({ ...exam, language: 'sv' }),
      method: 'GenerateProctoringToken',
      request: { name: 'Ada Lovelace', examId: bigId, studentId: '12', language: 'Svenska' },
    },
  ];

  it.each(cases)('$name: exact request with the bearer token', async ({ run, method, request }) => {
    const result: unknown = await store.dispatch(run() as never);
    expect((result as { meta: { requestStatus: string } }).meta.requestStatus).toBe('fulfilled');
    expect(backend.calls).toEqual([{ method, request, authorization: 'Bearer access-1' }]);
  });

  it('converts exam details, starts and active exams for the state', async () => {
    backend.answer('GetExamDetails', {
      examDetails: {
        examId: BigInt(bigId),
        studentId: 12n,
        orgId: 3n,
        title: 'Physics',
        openBook: true,
        duration: { seconds: 5400n, nanos: 999 },
        startTime: timestampFromDate(new Date('2030-01-01T08:00:00Z')),
        externalTools: [{ id: 7n, organizationId: 3n, title: 'Calc', domainUrls: ['calc.example'] }],
      },
    });
    const details = (await store.dispatch(calls.getExamDetails({ examId: bigId, studentId: 12 })))
      .payload as calls.ExamDetails;
    expect(details).toMatchObject({
      examId: bigId,
      studentId: '12',
      orgId: '3',
      title: 'Physics',
      openBook: true,
      duration: 5400,
      startTime: '2030-01-01T08:00:00.000Z',
      studentStartTime: null,
      allowExternalPaste: false,
    });
    expect(details.externalTools[0]).toMatchObject({
      id: '7',
      organizationId: '3',
      title: 'Calc',
      domainUrls: ['calc.example'],
    });
    expect(details).not.toHaveProperty('$typeName');

    backend.answer('StartUSBExam', { extendedTimePercent: 25n, spellcheckAllowed: true, studentId: BigInt(bigId) });
    const start = (await store.dispatch(calls.startUsbExam({ examId: 1, email: 'e' }))).payload;
    expect(start).toMatchObject({
      extendedTimePercent: '25',
      spellcheckAllowed: true,
      studentId: bigId,
      confirmedStartTime: null,
      textToSpeechAccessed: false,
      spellcheckAccessed: false,
      mp3Accessed: false,
      extendedTimeAccessed: false,
      immersiveReaderAccessed: false,
    });

    backend.answer('GetActiveExams', {
      activeExams: [{ examId: 1n, studentId: BigInt(bigId), title: 'T', courseTitle: 'C' }],
    });
    expect((await store.dispatch(calls.getActiveExams('e'))).payload).toEqual([
      { examId: '1', studentId: bigId, title: 'T', courseTitle: 'C' },
    ]);
  });

  it('asks for the Immersive Reader token without the authorization header', async () => {
    backend.answer('GetImmersiveReaderToken', { accessToken: 'ir', expiresIn: 600n });
    expect(await calls.getImmersiveReaderToken('EU')).toEqual({ accessToken: 'ir', expiresIn: 600 });
    expect(backend.calls).toEqual([{ method: 'GetImmersiveReaderToken', request: {}, authorization: null }]);
  });
});

const GENERIC_ERROR = 'An error occurred, please try again.';

describe('the token check before a call', () => {
  const storeCommands = () => native.calls.filter((call) => call.cmd.startsWith('plugin:store|'));

  it('refreshes an access token that expired a second ago, then calls with the new one', async () => {
    store.dispatch(setCredentials(session({ accessTokenExpiresAt: iso(-1000) })));
    backend.answer('RefreshToken', { accessToken: 'access-2', accessTokenExpiresAt: ts(hour) });
    await store.dispatch(calls.getActiveExams('e'));
    expect(backend.calls.map(({ method, request, authorization }) => [method, request, authorization])).toEqual([
      ['RefreshToken', { refreshToken: 'refresh-1' }, null],
      ['GetActiveExams', { email: 'e' }, 'Bearer access-2'],
    ]);
    expect(store.getState().auth).toMatchObject({
      accessToken: 'access-2',
      refreshToken: 'refresh-1',
      status: 'AUTHENTICATED',
    });
  });

  it.each([
    { name: 'no session', session: null, message: 'not authenticated', shown: [GENERIC_ERROR] },
    {
      name: 'missing refresh token',
      session: session({ refreshToken: '' }),
      message: 'not authenticated',
      shown: [GENERIC_ERROR],
    },
    {
      name: 'both tokens expired',
      session: session({ accessTokenExpiresAt: iso(-1000), refreshTokenExpiresAt: iso(-1000) }),
      message: 'refresh token is expired',
      shown: [],
    },
  ])('$name: no call, silent logout, "$message"', async ({ session: restored, message, shown }) => {
    if (restored) store.dispatch(setCredentials(restored));
    const result = await store.dispatch(calls.getActiveExams('e'));
    expect(result.payload).toMatchObject({ message });
    expect(backend.calls).toEqual([]);
    expect(store.getState().auth).toMatchObject({ status: 'UNAUTHENTICATED', accessToken: null, user: null });
    expect(storeCommands().map((call) => [call.cmd, call.args.key])).toEqual([
      ['plugin:store|load', undefined],
      ['plugin:store|delete', storeKey('AUTH_TOKENS')],
    ]);
    expect(store.getState().errors.modal.map((error) => error.message)).toEqual(shown);
  });

  it.each([
    ['refuses the token', Code.Unauthenticated],
    ['refuses the student', Code.PermissionDenied],
  ])('a refresh the backend %s ends the session: "updated token does not exist"', async (_, code) => {
    store.dispatch(setCredentials(session({ accessTokenExpiresAt: iso(-1000) })));
    backend.answer('RefreshToken', new ConnectError('token revoked', code));
    const result = await store.dispatch(calls.getActiveExams('e'));
    expect(result.payload).toMatchObject({ message: 'updated token does not exist' });
    expect(backend.calls.map((call) => call.method)).toEqual(['RefreshToken']);
    expect(store.getState().auth.status).toBe('UNAUTHENTICATED');
  });

  it.each([
    ['ran out of time', Code.DeadlineExceeded],
    ['found no backend', Code.Unavailable],
  ])('a refresh that %s fails the call and keeps the session, and the next call refreshes again', async (_, code) => {
    store.dispatch(setCredentials(session({ accessTokenExpiresAt: iso(-1000) })));
    backend.answer('RefreshToken', new ConnectError('no answer', code));
    const failed = await store.dispatch(calls.getActiveExams('e'));
    expect(failed.payload).toMatchObject({ message: 'no answer', code });
    expect(store.getState().auth).toMatchObject({
      status: 'AUTHENTICATED',
      accessToken: 'access-1',
      refreshToken: 'refresh-1',
    });
    expect(storeCommands()).toEqual([]);

    backend.answer('RefreshToken', { accessToken: 'access-2', accessTokenExpiresAt: ts(hour) });
    const fulfilled = await store.dispatch(calls.getActiveExams('e'));
    expect(fulfilled.meta.requestStatus).toBe('fulfilled');
    expect(backend.calls.map((call) => [call.method, call.authorization])).toEqual([
      ['RefreshToken', null],
      ['RefreshToken', null],
      ['GetActiveExams', 'Bearer access-2'],
    ]);
  });
});

describe('HTTP failures', () => {
  beforeEach(() => void store.dispatch(setCredentials(session())));

  it.each([
    {
      status: 401,
      grpcMessage: 'token is expired: "a/b"',
      code: Code.Unauthenticated,
      message: 'token is expired: "a/b"',
    },
    { status: 401, code: Code.Unauthenticated, message: 'HTTP 401' },
    { status: 400, code: Code.Internal, message: 'HTTP 400' },
    { status: 403, code: Code.PermissionDenied, message: 'HTTP 403' },
    { status: 404, code: Code.Unimplemented, message: 'HTTP 404' },
    { status: 429, code: Code.Unavailable, message: 'HTTP 429' },
    { status: 502, code: Code.Unavailable, message: 'HTTP 502' },
    { status: 503, code: Code.Unavailable, message: 'HTTP 503' },
    { status: 504, code: Code.Unavailable, message: 'HTTP 504' },
    { status: 500, code: Code.Unknown, message: 'HTTP 500' },
  ])('HTTP $status → code $code, "$message"', async ({ status, grpcMessage, code, message }) => {
    backend.failHttp('GetActiveExams', { status, grpcMessage });
    const result = await store.dispatch(calls.getActiveExams('e'));
    expect(result.payload).toEqual({ name: 'ConnectError', message, code, type: code });
  });

  it('a refused connection fails the call with the fetch error', async () => {
    setBackendAddress('http://127.0.0.1:1');
    try {
      const result = await store.dispatch(calls.getActiveExams('e'));
      expect(result.meta.requestStatus).toBe('rejected');
      expect(result.payload).toMatchObject({ name: 'ConnectError' });
    } finally {
      setBackendAddress(backend.webAddress);
    }
  });
});

describe('the fake backend', () => {
  it('answers a CORS preflight for gRPC-Web', async () => {
    const response = await fetch(`${backend.webAddress}/assignment.service.v1.AssignmentService/GetActiveExams`, {
      method: 'OPTIONS',
    });
    expect(response.status).toBe(204);
    expect(response.headers.get('access-control-allow-headers')).toMatch(/Authorization/);
    expect(response.headers.get('access-control-expose-headers')).toMatch(/Grpc-Status/i);
  });

  // Makes a certificate authority and two keys with openssl first: more than the default time.
  it('serves the native side over gRPC with TLS, trusted through its own certificate authority', async () => {
    const tls = await startFakeBackend({ tls: true });
    try {
      const transport = createGrpcTransport({ baseUrl: tls.grpcAddress!, nodeOptions: { ca: tls.caCertificate } });
      const client = createClient(AssignmentService, transport);
      async function* answers() {
        yield {
          examId: 1n,
          studentId: 2n,
          answer: { questionId: 3n, answerBlocks: [{ blockId: 1, body: '<p>x</p>' }] },
        };
      }
      await client.saveTextualAnswer(answers());
      expect(tls.calls).toEqual([
        {
          method: 'SaveTextualAnswer',
          request: {
            examId: '1',
            studentId: '2',
            answer: { questionId: '3', answerBlocks: [{ blockId: 1, body: '<p>x</p>' }] },
          },
          authorization: null,
        },
      ]);
      const untrusted = createClient(AssignmentService, createGrpcTransport({ baseUrl: tls.grpcAddress! }));
      await expect(
        untrusted.checkDeprecation(create(AssignmentService.method.checkDeprecation.input, {})),
      ).rejects.toThrow(/certificate/);
    } finally {
      await tls.close();
    }
  }, 60_000);
});
