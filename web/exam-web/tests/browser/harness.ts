// Runs the production build in Debian's Chromium against the fake native side. Every request to
// the page's origin is answered from the build output with the application's own lookup rule;
// requests anywhere else are refused, as nothing here may reach the network.

import { existsSync, mkdirSync, readFileSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { afterAll, afterEach, beforeAll, beforeEach, expect } from 'vitest';
import { chromium, type Browser, type Page } from 'playwright-core';
import {
  FAKE_SETTINGS_SECRET,
  installFakeBridge,
  type FakeBridgeConfig,
  type FakeCall,
  type FakeReply,
} from '../fake-bridge';
import { seal, storeKey, unseal } from '../../src/settings/sealing';
import { startFakeBackend, type FakeBackend } from '../fake-backend';
import type { ExamDetails } from '../../src/store/exam';

export const ORIGIN = 'http://vornekal.test';
export const DIST = resolve(process.env.VK_FRONTEND_DIST ?? join(__dirname, '../../dist'));
const CHROMIUM = process.env.VK_CHROMIUM ?? '/usr/bin/chromium';

export async function launchChromium(extraArgs: string[] = []): Promise<Browser> {
  if (!existsSync(join(DIST, 'index.html')))
    throw new Error(`no production build in ${DIST}: build the frontend first`);
  // Playwright gives every launch a fresh profile directory (--user-data-dir) of its own.
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    timeout: 30_000,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      ...extraArgs,
    ],
  });
}

// A machine with every permission granted.
export const PERMITTED = { accessibility: true, automation: true, battery: null, disks: {} };

// A student logged in with tokens that do not expire, on a permitted machine with a stable
// connection: where the tests that open a page past the login start.
export const LOGGED_IN = {
  auth: {
    status: 'AUTHENTICATED',
    errorMessage: null,
    accessToken: 'access',
    refreshToken: 'refresh',
    accessTokenExpiresAt: '2099-01-01T00:00:00.000Z',
    refreshTokenExpiresAt: '2099-01-01T00:00:00.000Z',
    user: { firstName: 'Ada', lastName: 'Lovelace', email: 'ada@example.com' },
  },
  device: PERMITTED,
  connectivity: { connectionStatus: 'STABLE', isOnline: true, successes: 3, failures: 0 },
};

// The details of a loaded exam as the state holds them, every field set as the backend always
// sends it, so that no page meets a value the application could never hold. Tests change what
// they are about.
export const loadedExamDetails = (details: Partial<ExamDetails> = {}): ExamDetails => ({
  examId: '42',
  studentId: '7',
  orgId: '3',
  title: 'Biology',
  creatorFullName: 'Grace Hopper',
  organizationTitle: 'North School',
  courseTitle: '',
  status: 3,
  duration: 0,
  durationSetting: 0,
  startTime: null,
  studentStartTime: null,
  description: '',
  descriptionHtml: '',
  openBook: false,
  remoteProctoring: false,
  rightToLeft: false,
  randomizeQuestions: false,
  randomizeChoices: false,
  lockedQuestionOrder: false,
  allowExternalPaste: false,
  externalTools: [],
  isDemoExam: false,
  ...details,
});

export interface BrowserSuite {
  browser: Browser;
  backend: FakeBackend;
}

// One Chromium and one fake assignment service for the tests of a file. The service forgets its
// calls and answers before each test, and every page a test opened is closed after it, so no page
// of an earlier test goes on calling the service or the native side.
export function browserSuite(chromiumArgs: string[] = []): BrowserSuite {
  const suite = {} as BrowserSuite;
  beforeAll(async () => {
    suite.browser = await launchChromium(chromiumArgs);
    suite.backend = await startFakeBackend();
  });
  afterAll(async () => {
    await suite.browser?.close();
    await suite.backend?.close();
  });
  beforeEach(() => suite.backend.reset());
  // A request to the backend may still be on its way when the test ends: its answer is dropped
  // instead of failing on the closed page.
  afterEach(async () => {
    await Promise.all(
      suite.browser.contexts().map(async (context) => {
        await context.unrouteAll({ behavior: 'ignoreErrors' });
        await context.close();
      }),
    );
  });
  return suite;
}

// Waits until the page has made `count` calls of `method` to the fake backend: those calls.
export async function waitForBackend(backend: FakeBackend, method: string, count = 1) {
  const made = () => backend.calls.filter((call) => call.method === method);
  await expect
    .poll(() => made().length, { timeout: 20_000, message: `waited for ${count} ${method} calls to the backend` })
    .toBeGreaterThanOrEqual(count);
  return made();
}

// The asset lookup of the application: the path, then + ".html", then + "/index.html", and last
// the page itself, so client-side routes load the application.
function assetFor(pathname: string): string {
  const key = decodeURIComponent(pathname).replace(/\/$/, '').replace(/^\//, '') || 'index.html';
  for (const candidate of [key, `${key}.html`, `${key}/index.html`]) {
    const file = join(DIST, candidate);
    if (file.startsWith(DIST) && existsSync(file) && statSync(file).isFile()) return file;
  }
  return join(DIST, 'index.html');
}

export interface AppPage {
  page: Page;
  // Requests the page made to its own origin, by path.
  requested: string[];
  pageErrors: Error[];
  calls(): Promise<FakeCall[]>;
  // The command texts in call order, listens written as "listen <event>".
  commands(): Promise<string[]>;
  // The arguments of every call of `command`, in order.
  argsOf(command: string): Promise<FakeCall['args'][]>;
  waitForCommand(command: string): Promise<void>;
  // The log lines the page sent to the native side, in order, every level.
  logLines(): Promise<string[]>;
  // Until the page has sent the log line `line`.
  waitForLog(line: string): Promise<void>;
  emit(event: string, payload: unknown): Promise<number>;
  channel(id: number, sequence: number, payload: unknown): Promise<void>;
  release(command: string, reply?: FakeReply): Promise<number>;
}

// The backend's assignment service, whichever region the page calls.
const ASSIGNMENT_HOST = /^assignment\.api\.[a-z]+\./;

export interface AppOptions {
  // Answers the page's calls to the assignment service.
  backend?: FakeBackend;
  // The state the page starts with, read by the entry point from `__VK_TEST_HOOKS__`.
  state?: Record<string, unknown>;
  // Scripts that outside servers answer with, by full address.
  scripts?: Record<string, string>;
  // Browser permissions the page has from the start ("camera", "microphone").
  permissions?: string[];
  // Further scripts run before the page's own, with their argument (fakes of browser services).
  init?: [(arg: never) => void, unknown][];
  // The page's time stands still from its first script on, unless the test moves it.
  paused?: boolean;
}

export async function openApp(
  browser: Browser,
  config: FakeBridgeConfig = {},
  path = '/',
  options: AppOptions = {},
): Promise<AppPage> {
  const context = await browser.newContext({
    viewport: { width: 1280, height: 800 },
    permissions: options.permissions,
  });
  // A page's first screen waits on the start-up's round trips to the fake native side: on a
  // machine loaded four times over its cores one took 38 s, past Playwright's 30 s for a wait.
  context.setDefaultTimeout(90_000);
  const page = await context.newPage();
  const requested: string[] = [];
  const pageErrors: Error[] = [];
  page.on('pageerror', (error) => pageErrors.push(error));
  await context.route('**/*', async (route) => {
    const url = new URL(route.request().url());
    if (options.backend && url.protocol === 'https:' && ASSIGNMENT_HOST.test(url.hostname)) {
      const response = await route.fetch({ url: `${options.backend.webAddress}${url.pathname}` });
      return route.fulfill({ response });
    }
    const script = options.scripts?.[url.href];
    if (script !== undefined) return route.fulfill({ contentType: 'text/javascript', body: script });
    if (url.origin !== ORIGIN) return route.abort('internetdisconnected');
    requested.push(url.pathname);
    return route.fulfill({ path: assetFor(url.pathname) });
  });
  await page.clock.install();
  if (options.paused) await page.clock.pauseAt(Date.now() + 1_000);
  await page.addInitScript(installFakeBridge, config);
  if (options.state)
    await page.addInitScript(
      (state) => ((globalThis as { __VK_TEST_HOOKS__?: unknown }).__VK_TEST_HOOKS__ = { state }),
      options.state,
    );
  // Each script with its own argument.
  for (const [script, arg] of options.init ?? []) await page.addInitScript(script as (arg: unknown) => void, arg);
  await page.goto(`${ORIGIN}${path}`);

  const calls = () => page.evaluate(() => globalThis.__VK_FAKE__.calls as FakeCall[]);
  const logLines = async () =>
    (await calls()).filter((call) => call.cmd.startsWith('send_')).map((call) => String(call.args.msg));
  const commands = async () =>
    (await calls()).map((call) => (call.cmd === 'plugin:event|listen' ? `listen ${call.args.event}` : call.cmd));
  return {
    page,
    requested,
    pageErrors,
    calls,
    commands,
    waitForCommand: async (command) => {
      await page.waitForFunction(
        (wanted) =>
          globalThis.__VK_FAKE__.calls.some(
            (call: FakeCall) => call.cmd === wanted || `listen ${call.args.event}` === wanted,
          ),
        command,
        { timeout: 20_000 },
      );
    },
    argsOf: async (command) => (await calls()).filter((call) => call.cmd === command).map((call) => call.args),
    logLines,
    // Polled from here, so that a page whose clock a test has paused is still asked.
    waitForLog: async (line) => {
      await expect.poll(logLines, { timeout: 20_000 }).toContain(line);
    },
    emit: (event, payload) => page.evaluate(([e, p]) => globalThis.__VK_FAKE__.emit(e, p), [event, payload] as const),
    channel: (id, sequence, payload) =>
      page.evaluate(([i, s, p]) => globalThis.__VK_FAKE__.channel(i, s, p), [id, sequence, payload] as const),
    release: (command, reply) =>
      page.evaluate(([c, r]) => globalThis.__VK_FAKE__.release(c, r), [command, reply] as const),
  };
}

// Time stands still from `lead` ms after the page's present on, unless the test moves it. The
// page's time runs on while it is asked, so on a loaded machine the target may already have
// passed: then it is asked again.
export async function pauseClock(page: Page, lead = 1_000): Promise<void> {
  for (let attempt = 1; ; attempt++) {
    const target = (await page.evaluate(() => Date.now())) + lead;
    try {
      return await page.clock.pauseAt(target);
    } catch (error) {
      if (attempt === 5 || !String(error).includes('to the past')) throw error;
    }
  }
}

// The calls after `first`, for checking the order within one part of the start-up.
export function isBefore(commands: string[], first: string, second: string): boolean {
  const a = commands.indexOf(first);
  const b = commands.indexOf(second);
  return a >= 0 && b >= 0 && a < b;
}

// Settings as the store file holds them: sealed under hashed names.
export const sealedSettings = (settings: Record<string, string>) =>
  Object.fromEntries(
    Object.entries(settings).map(([name, value]) => [storeKey(name), seal(value, FAKE_SETTINGS_SECRET)]),
  );

// The opened text of a stored setting; undefined when there is none, null when it does not open.
export async function readSetting(app: AppPage, name: string): Promise<string | null | undefined> {
  const settings = await app.page.evaluate(() => globalThis.__VK_FAKE__.settings as Record<string, string>);
  const value = settings[storeKey(name)];
  return value === undefined ? undefined : unseal(value, FAKE_SETTINGS_SECRET);
}

export const readDistFile = (path: string) => readFileSync(join(DIST, path));

// Screenshots go to the test output folder the build gives, else to a temporary one.
const SCREENSHOTS = join(process.env.VK_TEST_OUTPUT_DIR ?? join(tmpdir(), 'vk-test-output'), 'frontend');

export async function screenshot(page: Page, name: string): Promise<void> {
  mkdirSync(SCREENSHOTS, { recursive: true });
  await page.screenshot({ path: join(SCREENSHOTS, `${name}.png`) });
}
