// The screens in Chromium against the fake native side and the fake assignment service: the
// permission overlay, the login with and without keeping it, stored settings applied at start,
// region and language, the dashboard with its version check, the error display and the
// connection indicator. Each screen is also photographed.

import { describe, expect, it } from 'vitest';
import { ConnectError, Code } from '@connectrpc/connect';
import { timestampFromDate } from '@bufbuild/protobuf/wkt';
import { seal, storeKey } from '../../src/settings/sealing';
import type { FakeBridgeConfig } from '../fake-bridge';
import { browserSuite, openApp, readSetting, screenshot, sealedSettings, type AppPage } from './harness';

const suite = browserSuite();

const hour = 3_600_000;
const USER = { firstName: 'Ada', lastName: 'Lovelace', email: 'ada@school.example' };
const SESSION = {
  user: USER,
  accessToken: 'access-1',
  refreshToken: 'refresh-1',
  accessTokenExpiresAt: new Date(Date.now() + hour).toISOString(),
  refreshTokenExpiresAt: new Date(Date.now() + 24 * hour).toISOString(),
};
const LOGIN_ANSWER = {
  user: USER,
  accessToken: 'access-1',
  refreshToken: 'refresh-1',
  accessTokenExpiresAt: timestampFromDate(new Date(SESSION.accessTokenExpiresAt)),
  refreshTokenExpiresAt: timestampFromDate(new Date(SESSION.refreshTokenExpiresAt)),
};
const EXAMS = {
  activeExams: [
    { examId: 101n, studentId: 7n, title: 'Physics 2', courseTitle: 'Physics' },
    { examId: 102n, studentId: 7n, title: 'History essay', courseTitle: '' },
  ],
};
const details = (examId: bigint, title: string, status = 3) => ({
  examDetails: {
    examId,
    studentId: 7n,
    orgId: 3n,
    title,
    creatorFullName: 'Grace Hopper',
    organizationTitle: 'North School',
    courseTitle: 'Physics',
    status,
    duration: { seconds: 5400n },
    openBook: false,
    startTime: timestampFromDate(new Date('2030-01-01T08:05:00')),
  },
});

const linux = (config: FakeBridgeConfig = {}): FakeBridgeConfig => ({
  platform: 'linux',
  ...config,
  answers: { check_update: { ok: null }, ...config.answers },
});
const open = (config: FakeBridgeConfig = {}, path = '/') =>
  openApp(suite.browser, linux(config), path, { backend: suite.backend });
const logged = async (app: AppPage) => (await app.argsOf('send_info')).map((args) => args.msg);

async function logIn(app: AppPage, stayLoggedIn: boolean) {
  await app.page.getByLabel('E-mail address').fill('Ada@School.Example');
  await app.page.getByLabel('Password').fill('pw');
  if (stayLoggedIn) await app.page.getByLabel('Stay logged in').check();
  await app.page.getByRole('button', { name: 'Log in' }).click();
  await app.page.getByTestId('user').waitFor();
}

describe('macOS permission overlay', () => {
  it('waits for both checks, offers the missing setting, and comes back when one is lost', async () => {
    const app = await openApp(suite.browser, { answers: { check_update: { ok: null } } }, '/login');
    const overlay = app.page.getByRole('dialog', { name: 'Enable Required Permissions to Continue' });
    await app.waitForCommand('listen automation_check');
    await app.emit('accessibility_check', false);
    await app.page.getByLabel('Loading').first().waitFor();
    await app.emit('automation_check', true);
    await overlay.getByText('Accessibility permission is not granted').waitFor();
    await overlay.getByText('Automation permission is granted').waitFor();
    expect(await overlay.getByRole('button', { name: 'Automation Settings' }).count()).toBe(0);
    await screenshot(app.page, 'permissions');
    await overlay.getByRole('button', { name: 'Accessibility Settings' }).click();
    await app.waitForCommand('plugin:lockdown-lite|open_accessibility');
    await app.emit('accessibility_check', true);
    await overlay.waitFor({ state: 'detached' });
    await app.emit('automation_check', false);
    await overlay.getByRole('button', { name: 'Automation Settings' }).waitFor();
  });
});

describe('login', () => {
  it.each([
    { stayLoggedIn: false, kept: undefined },
    { stayLoggedIn: true, kept: SESSION },
  ])('stay logged in $stayLoggedIn: hands the session to the native side', async ({ stayLoggedIn, kept }) => {
    suite.backend.answer('StandardLogin', LOGIN_ANSWER);
    suite.backend.answer('GetActiveExams', { activeExams: [] });
    const app = await open({}, '/login');
    await app.page.getByLabel('E-mail address').waitFor();
    await screenshot(app.page, 'login');
    const before = (await app.calls()).length;
    await logIn(app, stayLoggedIn);
    expect(new URL(app.page.url()).pathname).toBe('/');
    expect(suite.backend.calls.find((call) => call.method === 'StandardLogin')?.request).toEqual({
      email: 'ada@school.example',
      password: 'pw',
    });
    await app.waitForLog('Info (F) - Client with email: ada@school.example logged in.');
    await app.waitForCommand('rollback_from_recovery_log');
    const after = (await app.calls()).slice(before).map((call) => call.cmd);
    const order = ['set_access_token', 'insert_metadata', 'rollback_from_recovery_log'].map((c) => after.indexOf(c));
    expect(order).toEqual([...order].sort((a, b) => a - b));
    expect((await app.argsOf('set_access_token')).at(-1)).toEqual({ token: 'access-1' });
    expect((await app.argsOf('insert_metadata')).at(-1)).toEqual({ key: 'user_email', value: 'ada@school.example' });
    const loginLine = (await logged(app)).find((line) => String(line).includes('Login pbStandardLoginRes'));
    expect(loginLine).toContain('"email":"ada@school.example"');
    expect(loginLine).not.toContain('access-1');
    expect(loginLine).not.toContain('refresh-1');
    const tokens = await readSetting(app, 'AUTH_TOKENS');
    expect(tokens === undefined ? undefined : JSON.parse(tokens!)).toEqual(kept);
    if (!stayLoggedIn)
      expect((await app.argsOf('plugin:store|delete')).map((args) => args.key)).toEqual([storeKey('AUTH_TOKENS')]);
    await screenshot(app.page, 'dashboard-empty');
    await app.page.getByRole('button', { name: 'Log out' }).click();
    await app.page.getByLabel('E-mail address').waitFor();
    await app.waitForLog('Info (F) - Client logged out.');
    // Logging goes on after a logout: the log writers end only with the application.
    expect(await app.commands()).not.toContain('drop_guards');
    expect(await app.commands()).toContain('clear_metadata');
  });

  it('keeps the welcome column still while the highlighted feature changes', async () => {
    const app = await open({}, '/login');
    const { page } = app;
    // Narrow enough that some features take two lines and others one.
    await page.setViewportSize({ width: 1000, height: 700 });
    await page.getByLabel('E-mail address').waitFor();
    const logo = page.getByRole('img', { name: 'Vornekal' }).first();
    const feature = page.getByTestId('feature');
    const tops = new Set<number>();
    const heights = new Set<number>();
    for (let shown = 0; shown < 4; shown++) {
      const text = await feature.innerText();
      heights.add((await feature.boundingBox())!.height);
      tops.add((await logo.boundingBox())!.y);
      await page.clock.runFor(10_000);
      await expect.poll(() => feature.innerText()).not.toBe(text);
    }
    expect(heights.size).toBeGreaterThan(1);
    expect([...tops]).toHaveLength(1);
  });

  it('shows a refused login on the form', async () => {
    suite.backend.answer('StandardLogin', new ConnectError('user or password incorrect', Code.Unauthenticated));
    const app = await open({}, '/login');
    await app.page.getByLabel('E-mail address').fill('ada@school.example');
    await app.page.getByLabel('Password').fill('wrong');
    await app.page.getByRole('button', { name: 'Log in' }).click();
    await app.page.getByTestId('login-error').getByText('Invalid e-mail or password').waitFor();
    await screenshot(app.page, 'login-refused');
    expect(new URL(app.page.url()).pathname).toBe('/login');
    await app.waitForLog('name: ConnectError - source: auth/login - message: Invalid e-mail or password');
  });
});

describe('stored settings', () => {
  it('applies the stored region, credentials and language at start', async () => {
    suite.backend.answer('GetActiveExams', { activeExams: [] });
    const app = await open({
      settings: sealedSettings({
        CURRENT_REGION: 'US',
        AUTH_TOKENS: JSON.stringify(SESSION),
        CURRENT_LANGUAGE: 'Svenska',
      }),
    });
    await app.page.getByRole('button', { name: 'Logga ut' }).waitFor();
    expect(new URL(app.page.url()).pathname).toBe('/');
    const commands = await app.commands();
    expect(commands.indexOf('set_server_uri')).toBeLessThan(commands.indexOf('set_access_token'));
    expect(await app.argsOf('set_server_uri')).toEqual([{ region: 'US' }]);
    expect(await app.argsOf('set_access_token')).toEqual([{ token: 'access-1' }]);
    expect(await logged(app)).toContain('Info (F) - Authorization tokens are set using device storage');
    await app.page.getByTestId('no-exams').waitFor();
    expect(suite.backend.calls.find((call) => call.method === 'GetActiveExams')?.authorization).toBe('Bearer access-1');
    // Nothing is written back.
    expect(await app.argsOf('plugin:store|set')).toEqual([]);
  });

  it('refreshes an expired access token where the student is and gives the new one to the native side', async () => {
    suite.backend.answer('RefreshToken', {
      accessToken: 'access-2',
      accessTokenExpiresAt: LOGIN_ANSWER.accessTokenExpiresAt,
    });
    suite.backend.answer('GetActiveExams', { activeExams: [] });
    const expired = { ...SESSION, accessTokenExpiresAt: new Date(Date.now() - 1000).toISOString() };
    const app = await open({ settings: sealedSettings({ AUTH_TOKENS: JSON.stringify(expired) }) });
    await app.page.getByTestId('no-exams').waitFor();
    await app.page.waitForFunction(() => globalThis.__VK_FAKE__.calls.some((call) => call.args?.token === 'access-2'));
    expect(await app.argsOf('set_access_token')).toEqual([{ token: 'access-1' }, { token: 'access-2' }]);
    // "No exams" shows before the list is asked for, so the test waits for the backend to see it.
    await expect
      .poll(() => suite.backend.calls.map((call) => [call.method, call.authorization]), { timeout: 20_000 })
      .toEqual([
        ['RefreshToken', null],
        ['GetActiveExams', 'Bearer access-2'],
      ]);
    expect(new URL(app.page.url()).pathname).toBe('/');
  });

  it('reads no stored settings when launched through a URL', async () => {
    const app = await open({
      answers: { 'plugin:deep-link|get_current': { ok: ['vornekal://open?language=fi'] } },
      settings: sealedSettings({ AUTH_TOKENS: JSON.stringify(SESSION) }),
    });
    await app.page.getByText('Tervetuloa', { exact: false }).first().waitFor();
    expect(new URL(app.page.url()).pathname).toBe('/login');
    expect(await app.argsOf('set_access_token')).toEqual([]);
  });

  it('ignores stored values that do not open with this installation secret', async () => {
    const app = await open({
      settings: { [storeKey('AUTH_TOKENS')]: seal(JSON.stringify(SESSION), 'another secret') },
    });
    await app.page.getByLabel('E-mail address').waitFor();
    await app.waitForCommand('plugin:store|get');
    expect(await app.argsOf('set_access_token')).toEqual([]);
  });
});

describe('region and language', () => {
  it('stores and applies a region and a language chosen on the login page', async () => {
    const app = await open({}, '/login');
    await app.page.getByTestId('settings-toggle').click();
    await app.page.getByRole('button', { name: 'US' }).click();
    await app.page.getByTestId('settings-toggle').getByText('US · English').waitFor();
    expect(await app.argsOf('set_server_uri')).toEqual([{ region: 'US' }]);
    expect(await readSetting(app, 'CURRENT_REGION')).toBe('US');
    await app.waitForLog('Info (F) - The region setting changes to US.');
    await app.page.getByLabel('Language').click();
    await app.page.getByRole('option', { name: 'Svenska' }).click();
    await app.page.getByText('Språk').first().waitFor();
    await screenshot(app.page, 'login-settings');
    expect(await readSetting(app, 'CURRENT_LANGUAGE')).toBe('Svenska');
    await app.waitForLog('Info (F) - The language setting changes to Svenska.');
    expect(await app.page.getByRole('button', { name: 'EU' }).count()).toBe(1);
    expect(await app.page.getByRole('button', { name: 'Staging' }).count()).toBe(0);
  });

  it('keeps the region when the native side refuses it', async () => {
    const app = await open({ answers: { set_server_uri: { err: 'Command set_server_uri not allowed' } } }, '/login');
    await app.page.getByTestId('settings-toggle').click();
    await app.page.getByRole('button', { name: 'US' }).click();
    await app.waitForCommand('send_error');
    expect((await app.argsOf('send_error')).map((args) => args.msg)).toEqual([
      'Error (F) - Failed to sync SetRegion response with error: Command set_server_uri not allowed',
    ]);
    expect(await app.page.getByTestId('settings-toggle').textContent()).toBe('EU · English');
  });
});

describe('dashboard', () => {
  const openDashboard = (config: FakeBridgeConfig = {}) =>
    open({ settings: sealedSettings({ AUTH_TOKENS: JSON.stringify(SESSION) }), ...config });

  it('lists the active exams, shows the first one, and checks the version for each exam shown', async () => {
    suite.backend.answer('GetActiveExams', EXAMS);
    suite.backend.answer('GetExamDetails', details(101n, 'Physics 2'));
    const app = await openDashboard({ answers: { check_version_deprecation: { ok: false } } });
    const exam = app.page.getByTestId('exam-details');
    await exam.getByText('Physics 2').waitFor();
    await app.page.getByText('Exam ID: 102').waitFor();
    await app.page.getByText('Course: Physics').waitFor();
    for (const text of ['Grace Hopper', 'North School', '1h 30m', 'ON', 'Not started'])
      await exam.getByText(text, { exact: true }).waitFor();
    await app.waitForCommand('check_version_deprecation');
    expect(await app.argsOf('check_version_deprecation')).toEqual([{ examId: 101, studentEmail: USER.email }]);
    expect(suite.backend.calls.map((call) => [call.method, call.request])).toEqual([
      ['GetActiveExams', { email: USER.email }],
      ['GetExamDetails', { examId: '101', studentId: '7' }],
    ]);
    await screenshot(app.page, 'dashboard');

    suite.backend.answer('GetExamDetails', details(102n, 'History essay', 1));
    await app.page.getByText('History essay').click();
    await exam.getByText('Available from: 2030-01-01 08:05').waitFor();
    expect(await exam.getByRole('button', { name: 'Start Exam' }).isDisabled()).toBe(true);
    await app.page.waitForFunction(
      () => globalThis.__VK_FAKE__.calls.filter((c) => c.cmd === 'check_version_deprecation').length === 2,
    );
    expect((await app.argsOf('check_version_deprecation'))[1]).toEqual({ examId: 102, studentEmail: USER.email });
  });

  it('refuses to start an exam this version is deprecated for', async () => {
    suite.backend.answer('GetActiveExams', EXAMS);
    suite.backend.answer('GetExamDetails', details(101n, 'Physics 2'));
    const app = await openDashboard({ answers: { check_version_deprecation: { ok: true } } });
    await app.waitForCommand('check_version_deprecation');
    await app.page.getByRole('button', { name: 'Start Exam' }).click();
    const dialog = app.page.getByRole('dialog', { name: 'Error' });
    await dialog
      .getByText('Your Vornekal version is no longer supported. Please update to the latest version.')
      .waitFor();
    await screenshot(app.page, 'dashboard-deprecated');
    await dialog.getByRole('button', { name: 'Close' }).click();
    await dialog.waitFor({ state: 'detached' });
    expect(await logged(app)).not.toContain('Info (F) - Form opened: startExamForm.');
  });

  it('opens the start dialog of a supported exam and of the demo exam', async () => {
    suite.backend.answer('GetActiveExams', EXAMS);
    suite.backend.answer('GetExamDetails', details(101n, 'Physics 2'));
    const app = await openDashboard({ answers: { check_version_deprecation: { ok: false } } });
    await app.waitForCommand('check_version_deprecation');
    await app.page.getByRole('button', { name: 'Start Exam' }).click();
    await app.waitForLog('Info (F) - Form opened: startExamForm.');
    const start = app.page.getByRole('dialog', { name: 'You are about to start Physics 2' });
    await start.getByRole('button', { name: 'Close' }).click();
    await start.waitFor({ state: 'detached' });
    await app.page.getByText('Demo Exam', { exact: true }).click();
    await app.page.getByTestId('exam-details').getByText('DEMO EXAM').waitFor();
    await app.page.getByRole('button', { name: 'Start Exam' }).click();
    await app.waitForLog('Info (F) - Form opened: startDemoExamForm.');
    expect(await app.argsOf('check_version_deprecation')).toHaveLength(1);
  });

  it('disables the start when the version check fails, and shows why', async () => {
    suite.backend.answer('GetActiveExams', EXAMS);
    suite.backend.answer('GetExamDetails', details(101n, 'Physics 2'));
    const app = await openDashboard({ answers: { check_version_deprecation: { err: 'status: Unavailable' } } });
    const dialog = app.page.getByRole('dialog', { name: 'Error' });
    await dialog
      .getByText('An error occurred, please try again. If the problem persists, contact your instructor.')
      .waitFor();
    // Behind the dialog.
    expect(await app.page.getByRole('button', { name: 'Start Exam', includeHidden: true }).isDisabled()).toBe(true);
    await app.waitForLog('Error (F) - Error checking version deprecation: status: Unavailable.');
  });

  it('tells when there are no exams, and finds one by its id typed with spaces', async () => {
    suite.backend.answer('GetActiveExams', { activeExams: [] });
    const app = await openDashboard({ answers: { check_version_deprecation: { ok: false } } });
    await app.page
      .getByText('No exams were found. Please make sure you have entered the correct e-mail address.', { exact: false })
      .waitFor();
    suite.backend.answer('SearchExamDetails', details(4242n, 'Found exam'));
    await app.page.getByLabel('Exam ID').fill(' 42 42 ');
    await app.page.getByLabel('Exam ID').press('Enter');
    await app.page.getByTestId('exam-details').getByText('Found exam').waitFor();
    await app.page.getByTestId('active-exams').getByText('Found exam').waitFor();
    expect(suite.backend.calls.at(-1)).toMatchObject({ method: 'SearchExamDetails', request: { examId: '4242' } });
    await app.waitForLog('Info (F) - Search for exam id 4242');
  });
});

describe('error display', () => {
  it('shows the newest modal error and, once closed, the one before; alerts in a banner', async () => {
    suite.backend.answer('GetActiveExams', EXAMS);
    suite.backend.answer('GetExamDetails', details(101n, 'Physics 2'));
    const app = await open({
      settings: sealedSettings({ AUTH_TOKENS: JSON.stringify(SESSION) }),
      held: ['check_version_deprecation'],
    });
    await app.waitForCommand('check_version_deprecation');
    const dialog = app.page.getByRole('dialog', { name: 'Error' });
    suite.backend.answer('SearchExamDetails', new ConnectError('exam is already started', Code.FailedPrecondition));
    await app.page.getByLabel('Exam ID').fill('77');
    await app.page.getByRole('button', { name: 'Find exam' }).click();
    await dialog.getByText('You have already started the exam.', { exact: false }).waitFor();
    await app.release('check_version_deprecation', { err: 'status: Unavailable' });
    await dialog.getByText('If the problem persists', { exact: false }).waitFor();
    expect(await dialog.getByText('You have already started the exam.', { exact: false }).count()).toBe(0);
    await screenshot(app.page, 'error-modal');
    await dialog.getByRole('button', { name: 'Close' }).click();
    await dialog.getByText('You have already started the exam.', { exact: false }).waitFor();
    await dialog.getByRole('button', { name: 'Close' }).click();
    await dialog.waitFor({ state: 'detached' });

    suite.backend.answer(
      'SearchExamDetails',
      new ConnectError('failed to get exam by id: the entity not found', Code.NotFound),
    );
    await app.page.getByLabel('Exam ID').fill('78');
    await app.page.getByRole('button', { name: 'Find exam' }).click();
    const alert = app.page.getByTestId('alert-error');
    await alert.getByText('Could not find exam with ID 78.', { exact: false }).waitFor();
    await screenshot(app.page, 'error-alert');
    await app.waitForLog('Error (F) - Did not find the searched exam 78.');
    await alert.getByRole('button', { name: 'Close' }).click();
    await alert.waitFor({ state: 'detached' });
  });
});

describe('connection indicator', () => {
  it('follows the pings: unstable, stable after three fast answers, lost after six failures', async () => {
    const app = await open({}, '/login');
    await app.waitForCommand('listen network_ping');
    const dot = app.page.getByTestId('connection');
    const status = () => dot.getAttribute('data-status');
    expect(await status()).toBe('UNSTABLE');
    const steps: [unknown, string][] = [
      [{ event: 'success', data: { latency_ms: 40 } }, 'UNSTABLE'],
      [{ event: 'success', data: { latency_ms: 40 } }, 'UNSTABLE'],
      [{ event: 'success', data: { latency_ms: 40 } }, 'STABLE'],
      [{ event: 'success', data: { latency_ms: 650 } }, 'UNSTABLE'],
      ...Array.from({ length: 5 }, (): [unknown, string] => [{ event: 'failure' }, 'UNSTABLE']),
      [{ event: 'success', data: { latency_ms: 0 } }, 'LOST'],
    ];
    for (const [ping, expected] of steps) {
      await app.emit('network_ping', ping);
      await app.page.waitForFunction(
        (wanted) => document.querySelector('[data-testid="connection"]')?.getAttribute('data-status') === wanted,
        expected,
      );
    }
    await dot.hover();
    await app.page.getByRole('tooltip').getByText('You have no internet connection').waitFor();
    await screenshot(app.page, 'connection-lost');
  });
});

describe('launch through a URL', () => {
  it('switches to the US region, logs in again with the token and shows its exam first', async () => {
    suite.backend.answer('LoginWithLegacyToken', LOGIN_ANSWER);
    suite.backend.answer('GetActiveExams', EXAMS);
    suite.backend.answer('GetExamDetails', details(102n, 'History essay'));
    const app = await open({
      answers: {
        'plugin:deep-link|get_current': { ok: ['vornekal://open?region=usa&token=legacy-1&examId=1%2002'] },
        check_version_deprecation: { ok: false },
      },
      settings: sealedSettings({ AUTH_TOKENS: JSON.stringify(SESSION) }),
    });
    await app.page.getByTestId('exam-details').getByText('History essay').waitFor();
    // On a slow machine the dashboard may show once more on its way to the login page and back,
    // loading the list again; every call is still one of these, in this order.
    const distinctCalls = [...new Set(suite.backend.calls.map((call) => JSON.stringify([call.method, call.request])))];
    expect(distinctCalls.map((call) => JSON.parse(call))).toEqual([
      ['LoginWithLegacyToken', { legacyToken: 'legacy-1' }],
      ['GetActiveExams', { email: USER.email }],
      ['GetExamDetails', { examId: '102', studentId: '7' }],
    ]);
    const commands = await app.commands();
    const order = [
      'set_server_uri',
      'clear_metadata',
      'set_access_token',
      'insert_metadata',
      'rollback_from_recovery_log',
    ];
    expect(order.map((command) => commands.indexOf(command))).toEqual(
      order.map((command) => commands.indexOf(command)).sort((a, b) => a - b),
    );
    expect(await app.argsOf('set_server_uri')).toEqual([{ region: 'US' }]);
    expect(await readSetting(app, 'CURRENT_REGION')).toBe('US');
  });
});

describe('input blocking', () => {
  it('keeps the context menu and navigation keys from the page, but not from text fields', async () => {
    const app = await open({}, '/login');
    await app.page.getByLabel('E-mail address').waitFor();
    const prevented = await app.page.evaluate(() => {
      const fire = (target: EventTarget, event: Event) => (target.dispatchEvent(event), event.defaultPrevented);
      const input = document.querySelector('input')!;
      const editable = document.body.appendChild(document.createElement('div'));
      editable.contentEditable = 'true';
      const key = (init: KeyboardEventInit) =>
        new KeyboardEvent('keydown', { bubbles: true, cancelable: true, ...init });
      const mouse = (type: string, button: number) => new MouseEvent(type, { bubbles: true, cancelable: true, button });
      return {
        contextMenu: fire(document.body, new MouseEvent('contextmenu', { bubbles: true, cancelable: true })),
        backspace: fire(document.body, key({ key: 'Backspace' })),
        backspaceInField: fire(input, key({ key: 'Backspace' })),
        backspaceInEditable: fire(editable, key({ key: 'Backspace' })),
        commandLeft: fire(document.body, key({ key: 'ArrowLeft', metaKey: true })),
        plainLeft: fire(document.body, key({ key: 'ArrowLeft' })),
        backButton: fire(document.body, mouse('mousedown', 3)),
        forwardButton: fire(document.body, mouse('mouseup', 4)),
        mainButton: fire(document.body, mouse('mousedown', 0)),
      };
    });
    expect(prevented).toEqual({
      contextMenu: true,
      backspace: true,
      backspaceInField: false,
      backspaceInEditable: false,
      commandLeft: true,
      plainLeft: false,
      backButton: true,
      forwardButton: true,
      mainButton: false,
    });
  });
});
