// The proctoring check in Chromium with fake camera and microphone, the fake native side, the
// fake assignment service and a fake proctoring SDK served at the region's proctoring server.
// The minute of screen-sharing verification runs on Playwright's clock.

import { describe, expect, it } from 'vitest';
import { Code, ConnectError } from '@connectrpc/connect';
import type { FakeAnswer } from '../fake-backend';
import { fakeSupervisorScript, type FakeSupervisorOptions } from '../fake-supervisor';
import {
  browserSuite,
  loadedExamDetails,
  LOGGED_IN,
  openApp,
  ORIGIN,
  pauseClock,
  screenshot,
  type AppPage,
} from './harness';

const SDK = 'https://proctoring.eu.vornekal.example/sdk/supervisor.js';
const MEDIA = ['camera', 'microphone'];

// The page's origin counts as secure, as the application's own scheme does, so it may ask for media.
const suite = browserSuite([
  '--use-fake-device-for-media-stream',
  `--unsafely-treat-insecure-origin-as-secure=${ORIGIN}`,
]);

const EXAM = loadedExamDetails({ durationSetting: 1, descriptionHtml: '<p>Proctored.</p>', remoteProctoring: true });
const STATE = {
  ...LOGGED_IN,
  exam: {
    activeExams: [],
    activeExamsStatus: 'SUCCESS',
    selectedActiveExamId: '42',
    examDetails: EXAM,
    examDetailStatus: 'SUCCESS',
    versionDeprecated: false,
    versionCheckFailed: false,
    examDetailsSettings: null,
    isEditableFieldFocused: false,
    isOnlineHandInTriggered: false,
  },
};
const QUESTIONS = {
  order: [{ questionId: 11n, questionType: 1 }],
  textual: { 11: { questionBase: { questionId: 11n, title: 'Essay', bodyHtml: '<p>Write.</p>', maxScore: 2 } } },
};
const ANSWERS = { textual: { 11: { questionId: 11n, version: 3 } } };

interface Options extends FakeSupervisorOptions {
  // The script the proctoring server answers with; none: the server cannot be reached.
  sdk?: string | null;
  permissions?: string[];
  token?: FakeAnswer;
}

async function openCheck(options: Options = {}): Promise<AppPage> {
  suite.backend.answer('GetActiveExams', { activeExams: [] });
  suite.backend.answer('GetExamDetails', {});
  suite.backend.answer('GenerateProctoringToken', options.token ?? { token: 'proctor-jwt' });
  const sdk = options.sdk === undefined ? fakeSupervisorScript(options) : options.sdk;
  return openApp(suite.browser, { answers: { check_update: { ok: null } } }, '/proctoring-check', {
    backend: suite.backend,
    state: STATE,
    permissions: options.permissions ?? MEDIA,
    scripts: sdk === null ? {} : { [SDK]: sdk },
  });
}

const sdkCalls = (app: AppPage) => app.page.evaluate(() => globalThis.__FAKE_SUPERVISOR__?.calls ?? []);
const sdkMethods = async (app: AppPage) => (await sdkCalls(app)).map((call) => call.method);
const metricsListeners = (app: AppPage) =>
  app.page.evaluate(() => globalThis.__FAKE_SUPERVISOR__!.listening('metrics'));
const emitSdk = (app: AppPage, event: string, payload: unknown) =>
  app.page.evaluate(([e, p]) => globalThis.__FAKE_SUPERVISOR__!.emit(e, p), [event, payload] as const);

// Until the screen-sharing view is shown with the session started.
async function untilSharing(app: AppPage) {
  await app.page.getByTestId('screen-sharing').waitFor();
  await app.waitForLog('Info (F) - Proctoring session is initialized.');
}

// Shares the right screen through the minute of the check; the lockdown it then asks for starts.
async function passCheckIntoLockdown(app: AppPage) {
  await untilSharing(app);
  await emitSdk(app, 'metrics', { s1: 0 });
  await app.page.clock.runFor(60_000);
  await app.waitForCommand('plugin:lockdown-lite|run_all');
  await app.emit('lockdown_started', null);
}

describe('proctoring check', () => {
  it('passes after a minute with the right screen shared and starts the exam', async () => {
    suite.backend.answer('StartOnlineExam', { spellcheckAllowed: true });
    suite.backend.answer('GetQuestions', QUESTIONS as never);
    suite.backend.answer('GetAnswers', ANSWERS as never);
    const app = await openCheck();
    const { page } = app;
    await untilSharing(app);
    await screenshot(page, 'proctoring-screen-sharing');
    const picture = page.getByRole('img', { name: 'Choosing the entire screen to share' });
    await expect.poll(() => picture.evaluate((img: HTMLImageElement) => img.naturalWidth)).toBeGreaterThan(0);
    expect(app.requested).toContain('/proctoring-instruction-en.png');

    const token = suite.backend.calls.find((call) => call.method === 'GenerateProctoringToken');
    expect(token?.request).toEqual({ name: 'Ada Lovelace', studentId: '7', examId: '42', language: 'English' });
    expect(token?.authorization).toBe('Bearer access');
    expect(await sdkCalls(app)).toEqual([
      { method: 'new', args: { url: 'https://proctoring.eu.vornekal.example' } },
      { method: 'on', args: 'chat' },
      { method: 'init', args: { provider: 'jwt', token: 'proctor-jwt' } },
      { method: 'on', args: 'metrics' },
      { method: 'start' },
    ]);

    await emitSdk(app, 'metrics', { s1: 0 });
    await emitSdk(app, 'metrics', { s1: 0 });
    await emitSdk(app, 'chat', { message: 'Please look at the camera', sender: 'Proctor' });
    await page.getByTestId('screen-sharing-progress').getByText('30%').waitFor();
    for (let i = 0; i < 6; i++) await emitSdk(app, 'metrics', { s1: 0 });
    await page.getByTestId('screen-sharing-progress').getByText('100%').waitFor();

    await page.clock.runFor(60_000);
    await app.waitForCommand('plugin:lockdown-lite|run_all');
    expect(await sdkMethods(app)).toContain('off');
    await app.emit('lockdown_started', null);
    await page.waitForURL(`${ORIGIN}/exam`, { timeout: 20_000 });
    await app.waitForLog('Info (F) - All checks passed starting the exam');

    const start = (await app.calls()).find((call) => call.cmd === 'plugin:lockdown-lite|run_all');
    expect(start?.args).toEqual({ orgId: 3, studentId: 7, lockdown: true, clipboard: false });
    expect(suite.backend.calls.find((call) => call.method === 'StartOnlineExam')?.request).toEqual({
      examId: '42',
      studentId: '7',
    });
    const logged = await app.logLines();
    expect(logged.filter((line) => line === 'Info (F) - Correct screen shared.')).toHaveLength(8);
    expect(logged).toContain('Info (F) - [Proctoring] Chat message: Please look at the camera sent by Proctor');
    const order = [
      'Info (F) - User attempted to access the microphone.',
      'Info (F) - Microphone access granted.',
      'Info (F) - User attempted to access the camera.',
      'Info (F) - Camera access granted.',
      'Info (F) - Proctoring session is initialized.',
      'Info (F) - All checks passed starting the exam',
    ].map((line) => logged.indexOf(line));
    expect(order.every((index, i) => index >= 0 && (i === 0 || index > order[i - 1]))).toBe(true);
    // The session goes on under the exam page, which watches the metrics once its code has loaded
    // and it has mounted.
    await expect.poll(() => metricsListeners(app), { timeout: 20_000 }).toBe(1);
    expect((await sdkMethods(app)).filter((method) => method === 'stop')).toEqual([]);
    expect(app.pageErrors).toEqual([]);
  });

  it('ends the session when the exam cannot start after the check', async () => {
    suite.backend.answer('StartOnlineExam', new ConnectError('exam is already started', Code.FailedPrecondition));
    const app = await openCheck();
    const { page } = app;
    await passCheckIntoLockdown(app);
    // The lockdown that had started is ended again.
    await app.waitForCommand('plugin:lockdown-lite|stop_all');
    await app.emit('lockdown_stopped', null);
    await app.waitForLog('Error (F) - Error starting exam: exam is already started.');
    await expect.poll(() => sdkMethods(app)).toContain('stop');
    await page.getByTestId('modal-error').getByText('You have already started the exam.', { exact: false }).waitFor();
    expect(new URL(page.url()).pathname).toBe('/proctoring-check');
    expect(await app.logLines()).not.toContain('Info (F) - All checks passed starting the exam');
  });

  it.each([
    { name: 'a wrong screen is reported', reports: [0, 2], before: 0, logged: 'Info (F) - Incorrect screen shared.' },
    { name: 'no report of the right screen comes within the minute', reports: [], before: 59_999, logged: null },
    { name: 'only reports without a verdict come', reports: [null], before: 59_999, logged: null },
  ])('fails when $name', async ({ reports, before, logged }) => {
    const app = await openCheck();
    const { page } = app;
    // The minute is measured exactly.
    await pauseClock(page);
    await untilSharing(app);
    for (const s1 of reports) await emitSdk(app, 'metrics', s1 === null ? {} : { s1 });
    const dialog = page.getByRole('dialog', { name: 'Screen sharing error' });
    if (before) {
      await page.clock.runFor(before);
      expect(await dialog.count()).toBe(0);
      await page.clock.runFor(1);
    }
    await dialog.getByText('We were unable to detect your screen sharing within the required time.').waitFor();
    if (logged) expect(await app.logLines()).toContain(logged);
    await expect.poll(() => sdkMethods(app)).toContain('stop');
    expect(await sdkMethods(app)).toContain('off');
    if (!before) await screenshot(page, 'proctoring-screen-sharing-error');
    // The timer is gone with the verdict: nothing starts later.
    await page.clock.runFor(120_000);
    expect(await app.commands()).not.toContain('plugin:lockdown-lite|run_all');
    await dialog.getByRole('button', { name: 'Return to Dashboard' }).click();
    await page.waitForURL(`${ORIGIN}/`);
    expect(await dialog.count()).toBe(0);
  });

  it.each([
    {
      name: 'the token',
      fail: {},
      token: new ConnectError('no proctoring licence', Code.PermissionDenied),
      message: 'no proctoring licence',
      calls: ['new', 'on', 'stop'],
    },
    {
      name: 'the start',
      fail: { start: 'screen sharing refused' },
      message: 'screen sharing refused',
      calls: ['new', 'on', 'init', 'on', 'start', 'stop'],
    },
  ])('shows the initialisation error when $name fails', async ({ fail, token, message, calls }) => {
    const app = await openCheck({ fail, token });
    const { page } = app;
    const dialog = page.getByRole('dialog', { name: 'Proctoring initialization error' });
    await dialog
      .getByText(
        'An error occurred while starting the proctoring service. Please return to the Dashboard and try again.',
      )
      .waitFor();
    expect(await app.logLines()).toContain(`Error (F) - Could not initialize proctoring session: ${message}`);
    await expect.poll(() => sdkMethods(app)).toEqual(calls);
    if (!token) await screenshot(page, 'proctoring-init-error');
    await dialog.getByRole('button', { name: 'Return to Dashboard' }).click();
    await page.waitForURL(`${ORIGIN}/`);
    // The failed request is also shown by the error display, which stays until closed.
    if (token) await page.getByTestId('modal-error').getByText('An error occurred, please try again.').waitFor();
  });
});

describe('proctoring check without its prerequisites', () => {
  it.each([
    { name: 'cannot be reached', sdk: null },
    { name: 'defines no Supervisor class', sdk: 'window.NotTheSdk = 1;' },
  ])('says so and offers only the way back when the SDK $name', async ({ sdk }) => {
    const app = await openCheck({ sdk });
    const { page } = app;
    await page.getByTestId('proctoring-sdk-error').waitFor();
    // The camera and microphone view stays, with the live picture of the fake camera.
    await page.getByTestId('camera-check').and(page.locator('[data-status="granted"]')).waitFor();
    await page.waitForFunction(() => {
      const video = document.querySelector('video');
      return (
        video && video.readyState >= 2 && (video.srcObject as MediaStream).getVideoTracks()[0].readyState === 'live'
      );
    });
    expect(await page.getByTestId('screen-sharing').count()).toBe(0);
    expect(suite.backend.calls.some((call) => call.method === 'GenerateProctoringToken')).toBe(false);
    const failure = (await app.logLines()).find((line) => line.startsWith('Error (F) - Could not initialize'));
    expect(failure).toBe(
      `Error (F) - Could not initialize proctoring session: ${
        sdk === null ? `Failed to load script: ${SDK}` : 'Supervisor class is still not available after loading script'
      }`,
    );
    if (sdk === null) await screenshot(page, 'proctoring-sdk-missing');
    await page.getByRole('button', { name: 'Return to Dashboard' }).click();
    await page.waitForURL(`${ORIGIN}/`);
  });

  it('shows the refused devices with the help article, and starts no session', async () => {
    const app = await openCheck({ permissions: [] });
    const { page } = app;
    for (const device of ['microphone', 'camera'])
      await page.getByTestId(`${device}-check`).and(page.locator('[data-status="denied"]')).waitFor();
    await page.getByText('There was a problem when trying to access your microphone.').waitFor();
    await page.getByText('There was a problem when trying to access your camera.').waitFor();
    await screenshot(page, 'proctoring-devices-denied');
    await page.getByRole('button', { name: 'Go to help article' }).first().click();
    await app.waitForCommand('open_webview');
    const open = (await app.calls()).find((call) => call.cmd === 'open_webview');
    expect(open?.args.payload).toMatchObject({
      label: 'Media Permissions',
      url: 'https://help.vornekal.example/media-permissions',
      displayMode: 'FullScreen',
      navigationRestriction: 'Domain',
    });
    const logged = await app.logLines();
    expect(logged).toContain('Info (F) - Microphone access denied.');
    expect(logged).toContain('Info (F) - Camera access denied.');
    expect(app.requested.filter((request) => request.includes('supervisor'))).toEqual([]);
    expect(await page.evaluate(() => 'Supervisor' in globalThis)).toBe(false);
  });

  it('ends the session when the student returns to the dashboard during the screen sharing', async () => {
    const app = await openCheck();
    const { page } = app;
    await pauseClock(page);
    await untilSharing(app);
    await page.getByRole('button', { name: 'Return to Dashboard' }).click();
    await page.waitForURL(`${ORIGIN}/`);
    await expect.poll(() => sdkMethods(app)).toContain('stop');
    expect(await metricsListeners(app)).toBe(0);
    // The minute would have passed: leaving took the timer with it.
    await page.clock.runFor(120_000);
    expect(await app.commands()).not.toContain('plugin:lockdown-lite|run_all');
    expect(await page.getByRole('dialog').count()).toBe(0);
  });
});

describe('proctored exam page', () => {
  // The check passed, the exam started and its page open.
  const onProctoredExamPage = async () => {
    suite.backend.answer('StartOnlineExam', {});
    suite.backend.answer('GetQuestions', QUESTIONS as never);
    suite.backend.answer('GetAnswers', ANSWERS as never);
    const app = await openCheck();
    await passCheckIntoLockdown(app);
    await app.page.waitForURL(`${ORIGIN}/exam`, { timeout: 20_000 });
    await app.page.locator('#exam-information').waitFor();
    return app;
  };

  it('leads to the hand-in when the screen sharing stops during the exam', async () => {
    const app = await onProctoredExamPage();
    const { page } = app;
    // The right screen keeps the exam going; the wrong one ends the session.
    await emitSdk(app, 'metrics', { s1: 0 });
    expect(await page.getByRole('dialog').count()).toBe(0);
    await emitSdk(app, 'chat', { message: 'Five minutes left', sender: 'Proctor' });
    await emitSdk(app, 'metrics', { s1: 1 });
    const dialog = page.getByRole('dialog', { name: 'Screen sharing stopped' });
    await dialog.waitFor();
    await screenshot(page, 'proctoring-stopped');
    await expect.poll(() => sdkMethods(app)).toContain('stop');
    const logged = await app.logLines();
    expect(logged.filter((line) => line.includes('Five minutes left'))).toEqual([
      'Info (F) - [Proctoring] Chat message: Five minutes left sent by Proctor',
    ]);
    await dialog.getByRole('button', { name: 'Hand in exam' }).click();
    await app.waitForLog('Info (F) - Form opened: handInForm.');
    expect(await dialog.count()).toBe(0);
  });

  it('stops watching the screen sharing once the exam is handed in', async () => {
    const app = await onProctoredExamPage();
    const { page } = app;
    await expect.poll(() => metricsListeners(app), { timeout: 20_000 }).toBe(1);
    await page.getByRole('button', { name: 'Hand in exam' }).click();
    await page.getByRole('dialog', { name: 'Hand in exam' }).getByRole('button', { name: 'Hand in exam' }).click();
    await page.getByText('We are now rolling back the changes', { exact: false }).waitFor();
    await expect.poll(() => metricsListeners(app), { timeout: 20_000 }).toBe(0);
    // A late report of the wrong screen leads to no second hand-in.
    await emitSdk(app, 'metrics', { s1: 1 });
    // Long enough for a dialog the report opened to show.
    await new Promise((resolve) => setTimeout(resolve, 500));
    expect(await page.getByRole('dialog', { name: 'Screen sharing stopped' }).count()).toBe(0);
  });
});
