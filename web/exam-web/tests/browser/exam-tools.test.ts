// The exam tools in Chromium: web views for online resources, external tools and fixed links with
// their exact native payloads and load messages, the clipboard rules, and the Immersive Reader
// with a stand-in for the reading service's frame.

import { describe, expect, it } from 'vitest';
import { browserSuite, loadedExamDetails, LOGGED_IN, openApp, pauseClock, screenshot, type AppPage } from './harness';
import type { ExamDetails } from '../../src/store/exam';
import type { FakeReply } from '../fake-bridge';

const suite = browserSuite();

const QUESTION = 21;
const WATCH = 'https://www.youtube.com/watch?v=dQw4w9WgXcQ&t=1m30s';
// The atlas's address carries a session in its query: the page opens all of it, the log holds none.
const ATLAS = 'https://atlas.example/rivers?session=secret#map';
const RESOURCES = [
  { type: 1, url: ATLAS, title: 'River atlas', navigationRestriction: 2 },
  { type: 2, url: WATCH, title: 'River video', navigationRestriction: 1 },
  { type: 2, url: 'https://www.youtube.com/', title: 'Broken video', navigationRestriction: 1 },
];
const QUESTIONS = {
  order: [{ questionId: BigInt(QUESTION), questionType: 1 }],
  textual: {
    [QUESTION]: {
      questionBase: {
        questionId: BigInt(QUESTION),
        title: 'Rivers',
        bodyHtml: '<p id="question-text">Name the longest river.</p>',
        maxScore: 1,
        onlineResources: RESOURCES,
      },
      limit: 1,
    },
  },
};
const ANSWERS = { textual: { [QUESTION]: { questionId: BigInt(QUESTION), version: 3 } } };
const CALCULATOR = {
  id: '5',
  organizationId: '3',
  title: 'Calculator',
  logo: 'CALCULATOR',
  landingPageUrl: 'https://calc.example/',
  singlePageUrls: [],
  partialDomainAccessUrls: [],
  domainUrls: [],
};

function examState(exam: Partial<ExamDetails>, settings: Record<string, unknown> = {}) {
  return {
    ...LOGGED_IN,
    exam: {
      examDetails: loadedExamDetails({ title: 'Geography', descriptionHtml: '<p>Read well.</p>', ...exam }),
      examDetailsSettings: { immersiveReaderAllowed: false, immersiveReaderAccessed: false, ...settings },
      isEditableFieldFocused: false,
      isOnlineHandInTriggered: false,
    },
  };
}

async function openExam(
  exam: Record<string, unknown> = {},
  options: { answers?: Record<string, FakeReply>; held?: string[]; settings?: Record<string, unknown> } = {},
): Promise<AppPage> {
  suite.backend.answer('GetQuestions', QUESTIONS as never);
  suite.backend.answer('GetAnswers', ANSWERS as never);
  const answers = { check_update: { ok: null }, 'plugin:window|is_fullscreen': { ok: false }, ...options.answers };
  const app = await openApp(suite.browser, { answers, held: options.held }, '/exam', {
    state: examState(exam, options.settings),
    backend: suite.backend,
  });
  await app.page.locator('#exam-information').waitFor();
  return app;
}

async function openQuestion(app: AppPage) {
  await app.page.getByRole('button', { name: 'Go to first question' }).click();
  await app.page.getByRole('heading', { name: 'Rivers' }).waitFor();
}

async function waitForCalls(app: AppPage, command: string, count = 1) {
  await app.page.waitForFunction(
    ([wanted, n]) => globalThis.__VK_FAKE__.calls.filter((call) => call.cmd === wanted).length >= n,
    [command, count] as const,
    { timeout: 20_000 },
  );
  return app.argsOf(command);
}

// The offset the page must send: the bottom of the element above, the bar, the title bar.
const expectedTop = (app: AppPage, elementId: string) =>
  app.page.evaluate(
    (id) => Math.round(document.getElementById(id)!.getBoundingClientRect().bottom + 42) + 28,
    elementId,
  );

const channelOf = (args: Record<string, unknown>) => Number(String(args.onEvent).replace('__CHANNEL__:', ''));
const navBar = (app: AppPage) => app.page.locator('#tool-nav-bar');
const card = (app: AppPage, title: string) => app.page.locator('.online-resource', { hasText: title });

describe('online resources', () => {
  it('open beside the question with the exact payload, hidden when closed after loading', async () => {
    const app = await openExam({ allowExternalPaste: false });
    await openQuestion(app);
    await card(app, 'River atlas').getByText('Whole domain').waitFor();
    await card(app, 'River atlas').getByRole('button', { name: 'Split screen' }).click();
    const [open] = await waitForCalls(app, 'open_webview');
    const label = String((open.payload as { label: string }).label);
    expect(label).toMatch(/^[0-9a-f-]{36}$/);
    expect(open.payload).toEqual({
      label,
      url: ATLAS,
      displayMode: 'SplitScreen',
      navigationRestriction: 'Domain',
      top: await expectedTop(app, 'top-bar'),
      allowTextCopy: false,
      allowContentDownload: false,
    });
    const commands = await app.commands();
    expect(commands.indexOf('hide_all_webviews')).toBeLessThan(commands.indexOf('open_webview'));
    await navBar(app).getByText('River atlas').waitFor();
    expect(await app.page.locator('#exam-page').getAttribute('data-split')).toBe('true');
    expect((await app.argsOf('send_info')).map((args) => args.msg)).toContain(
      'Info (F) - Webview: River atlas, url: https://atlas.example/rivers access attempted',
    );
    expect((await app.logLines()).filter((line) => line.includes('secret'))).toEqual([]);

    await app.channel(channelOf(open), 0, { event: 'Loading' });
    await app.channel(channelOf(open), 1, { event: 'Success' });
    await navBar(app).getByRole('button', { name: 'Refresh' }).and(app.page.locator(':enabled')).waitFor();
    await screenshot(app.page, 'tools-online-resource-split');
    await navBar(app).getByRole('button', { name: 'Full screen' }).click();
    expect(await waitForCalls(app, 'update_display_mode')).toEqual([{ label, displayMode: 'FullScreen' }]);
    await navBar(app).getByRole('button', { name: 'Home' }).click();
    expect(await waitForCalls(app, 'navigate_home')).toEqual([{ label, url: ATLAS }]);
    await navBar(app).getByRole('button', { name: 'Close' }).click();
    expect(await waitForCalls(app, 'hide_webview')).toEqual([{ label }]);
    await navBar(app).waitFor({ state: 'detached' });
    expect(await app.argsOf('close_webview')).toEqual([]);
    expect(app.pageErrors).toEqual([]);
  });

  it('a page that fails to load is closed and reported', async () => {
    const app = await openExam();
    await openQuestion(app);
    await card(app, 'River atlas').getByRole('button', { name: 'Full screen' }).click();
    const [open] = await waitForCalls(app, 'open_webview');
    await navBar(app).waitFor();
    await app.channel(channelOf(open), 0, { event: 'Loading' });
    await app.channel(channelOf(open), 1, { event: 'Error' });
    await app.page.getByTestId('modal-error').getByText('Failed to open online resource').waitFor();
    const label = (open.payload as { label: string }).label;
    expect(await waitForCalls(app, 'close_webview')).toEqual([{ label }]);
    await navBar(app).waitFor({ state: 'detached' });
    expect(await app.page.locator('#exam-page').getAttribute('data-split')).toBe('false');
  });

  it('a refused command shows "Online resource error"', async () => {
    const app = await openExam({}, { answers: { open_webview: { err: 'no window' } } });
    await openQuestion(app);
    await card(app, 'River atlas').getByRole('button', { name: 'Split screen' }).click();
    await app.page.getByTestId('modal-error').getByText('Online resource error').waitFor();
    expect((await app.argsOf('send_error')).map((args) => args.msg)).toContain(
      'Error (F) - Error creating webview: no window.',
    );
    expect(await navBar(app).count()).toBe(0);
  });

  // Each native step of an opening fails at the page's 10 s for a local step.
  const refused = (command: string) => async (app: AppPage) =>
    (await app.logLines()).includes(`Error (F) - Error creating webview: No answer to ${command} within 10 s.`) &&
    (await app.page.getByTestId('modal-error').getByText('Online resource error').count()) === 1;
  it.each([
    { command: 'hide_all_webviews', failed: refused('hide_all_webviews') },
    // The window counts as one with a title bar, and the opening goes on.
    {
      command: 'plugin:window|is_fullscreen',
      failed: async (app: AppPage) => (await app.argsOf('open_webview')).length === 1,
    },
    // The view given up on is closed, should it open late.
    {
      command: 'open_webview',
      failed: async (app: AppPage) => {
        const [open] = await app.argsOf('open_webview');
        const closed = (await app.argsOf('close_webview')).map((args) => args.label);
        const label = (open.payload as { label: string }).label;
        return (await refused('open_webview')(app)) && closed.length === 1 && closed[0] === label;
      },
    },
  ])('an opening whose $command gets no answer fails at 10 s', async ({ command, failed }) => {
    const app = await openExam({}, { held: [command] });
    await openQuestion(app);
    await pauseClock(app.page);
    const before = (await app.argsOf(command)).length;
    await card(app, 'River atlas').getByRole('button', { name: 'Split screen' }).click();
    await waitForCalls(app, command, before + 1);
    await app.page.clock.runFor(9_999);
    // Long enough for a step that did not wait for the command.
    await new Promise((resolve) => setTimeout(resolve, 500));
    expect(await failed(app)).toBe(false);
    await app.page.clock.runFor(1);
    await expect.poll(() => failed(app), { timeout: 20_000, message: 'waited for the failure to show' }).toBe(true);
  });

  it('videos open in the embed player; one without a usable id opens nothing', async () => {
    const app = await openExam();
    await openQuestion(app);
    await card(app, 'Broken video').getByRole('button', { name: 'Split screen' }).click();
    await app.page.waitForFunction(() =>
      globalThis.__VK_FAKE__.calls.some((call) => String(call.args.msg).includes('No video id found')),
    );
    expect((await app.argsOf('send_error')).map((args) => args.msg)).toContain(
      'Error (F) - No video id found: https://www.youtube.com/',
    );
    await card(app, 'River video').getByRole('button', { name: 'Split screen' }).click();
    const opened = await waitForCalls(app, 'open_webview');
    expect(opened).toHaveLength(1);
    expect((opened[0].payload as { url: string }).url).toBe(
      'https://www.youtube.com/embed/dQw4w9WgXcQ?autoplay=0&fs=0&iv_load_policy=3&modestbranding=1&rel=0&start=90&showinfo=0',
    );
  });

  it('one still loading is closed before the next opens; a question change closes it, not a tool', async () => {
    const app = await openExam({ externalTools: [CALCULATOR] });
    await openQuestion(app);
    await card(app, 'River atlas').getByRole('button', { name: 'Split screen' }).click();
    const [first] = await waitForCalls(app, 'open_webview');
    await card(app, 'River video').getByRole('button', { name: 'Split screen' }).click();
    const [, second] = await waitForCalls(app, 'open_webview', 2);
    const label = (args: Record<string, unknown>) => (args.payload as { label: string }).label;
    expect(await app.argsOf('close_webview')).toEqual([{ label: label(first) }]);
    const commands = await app.commands();
    expect(commands.lastIndexOf('close_webview')).toBeLessThan(commands.lastIndexOf('hide_all_webviews'));
    await navBar(app).getByText('River video').waitFor();
    await app.page.getByRole('button', { name: 'Exam Information', exact: true }).click();
    await navBar(app).waitFor({ state: 'detached' });
    expect(await app.argsOf('close_webview')).toEqual([{ label: label(first) }, { label: label(second) }]);

    await app.page.locator('#top-bar [data-tool-id="5"]').click();
    await navBar(app).getByText('Calculator').waitFor();
    await app.page.getByRole('button', { name: 'Go to first question' }).click();
    await app.page.getByRole('heading', { name: 'Rivers' }).waitFor();
    await navBar(app).getByText('Calculator').waitFor();
    expect(await app.argsOf('close_webview')).toHaveLength(2);
  });
});

describe('external tools', () => {
  it('open beside the questions from the top bar and close on the second click', async () => {
    const app = await openExam({ externalTools: [CALCULATOR], allowExternalPaste: true });
    const button = app.page.locator('#top-bar [data-tool-id="5"]');
    await button.locator('[data-icon="CALCULATOR"]').waitFor();
    await button.click();
    const [open] = await waitForCalls(app, 'open_webview');
    expect(open.payload).toEqual({
      label: '5',
      url: 'https://calc.example/',
      displayMode: 'SplitScreen',
      navigationRestriction: 'SinglePage',
      top: await expectedTop(app, 'top-bar'),
      allowTextCopy: true,
      allowContentDownload: false,
    });
    await navBar(app).getByText('Calculator').waitFor();
    await button.click();
    // Not loaded yet: closed, not hidden.
    expect(await waitForCalls(app, 'close_webview')).toEqual([{ label: '5' }]);
    await navBar(app).waitFor({ state: 'detached' });
  });

  it('more than two share one button whose second click closes the open one', async () => {
    const tools = ['', 'UNKNOWN', 'ATLAS'].map((logo, i) => ({
      ...CALCULATOR,
      id: String(10 + i),
      title: `Tool ${i}`,
      logo,
    }));
    const app = await openExam({ externalTools: tools });
    await app.page.locator('#external-tools-button').click();
    const item = app.page.getByRole('menuitem', { name: 'Tool 1' });
    await item.locator('[data-icon="PENCIL_RULER"]').waitFor();
    await item.click();
    await waitForCalls(app, 'open_webview');
    await navBar(app).getByText('Tool 1').waitFor();
    await app.page.locator('#external-tools-button').click();
    expect(await waitForCalls(app, 'close_webview')).toEqual([{ label: '11' }]);
    expect(await app.page.getByRole('menu').count()).toBe(0);
  });
});

describe('fixed links', () => {
  it('the knowledge centre opens full screen below the information bar', async () => {
    const app = await openApp(
      suite.browser,
      { answers: { check_update: { ok: null }, 'plugin:window|is_fullscreen': { ok: true } } },
      '/login',
      {
        state: { device: { accessibility: true, automation: true, battery: null, disks: {} } },
      },
    );
    await app.page.getByText('Need help? Visit our Knowledge Center').click();
    const [open] = await waitForCalls(app, 'open_webview');
    const bottom = await app.page.evaluate(() => document.getElementById('info-bar')!.getBoundingClientRect().bottom);
    expect(open.payload).toEqual({
      label: 'knowledge-center',
      url: 'https://help.vornekal.example/',
      displayMode: 'FullScreen',
      navigationRestriction: 'Domain',
      top: Math.round(bottom + 42),
      allowTextCopy: true,
      allowContentDownload: false,
    });
    await navBar(app).getByText('Knowledge Center').waitFor();
    expect(await navBar(app).getByRole('button', { name: 'Split screen' }).count()).toBe(0);
    await screenshot(app.page, 'tools-login-web-view');
  });
});

describe('clipboard', () => {
  const selectQuestionText = (app: AppPage) =>
    app.page.evaluate(() => {
      const range = document.createRange();
      range.selectNodeContents(document.getElementById('question-text')!);
      getSelection()!.removeAllRanges();
      getSelection()!.addRange(range);
    });
  const editor = (app: AppPage) => app.page.locator('.answer-editor');

  it('without external paste: nothing copied outside the editor, the selection inside it', async () => {
    const app = await openExam({ allowExternalPaste: false });
    await openQuestion(app);
    const clears = (await app.argsOf('plugin:lockdown-lite|clear_clipboard')).length;
    await selectQuestionText(app);
    await app.page.keyboard.press('Control+C');
    await app.page.keyboard.press('Meta+C');
    await editor(app).click();
    await waitForCalls(app, 'plugin:lockdown-lite|clear_clipboard', clears + 1);
    await app.page.keyboard.type('The Nile');
    await app.page.keyboard.press('Control+A');
    await app.page.keyboard.press('Control+C');
    expect(await waitForCalls(app, 'plugin:lockdown-lite|set_clipboard_text')).toEqual([{ text: 'The Nile' }]);
  });

  it('with external paste: a selection anywhere reaches the clipboard, focus clears nothing', async () => {
    const app = await openExam({ allowExternalPaste: true });
    await openQuestion(app);
    await selectQuestionText(app);
    await app.page.keyboard.press('Control+C');
    expect(await waitForCalls(app, 'plugin:lockdown-lite|set_clipboard_text')).toEqual([
      { text: 'Name the longest river.' },
    ]);
    await editor(app).click();
    await app.page.keyboard.type('x');
    expect(await app.argsOf('plugin:lockdown-lite|clear_clipboard')).toEqual([]);
  });
});

// The reading service's frame: asks for the content, keeps it and reports the launch done.
const READER_PAGE = `<!doctype html><html><body><p id="reader">Reader</p><script>
addEventListener('message', (event) => {
  const message = JSON.parse(event.data);
  if (message.messageType !== 'Content') return;
  window.received = message.messageValue;
  document.getElementById('reader').textContent = message.messageValue.request.title;
  parent.postMessage('ImmersiveReader-LaunchResponse:' + JSON.stringify({ success: true, sessionId: 's1', meteredContentSize: 1 }), '*');
});
parent.postMessage('ImmersiveReader-ReadyForContent', '*');
</script></body></html>`;

describe('Immersive Reader', () => {
  it('launches in the left pane and reuses its token until it expires', async () => {
    suite.backend.answer('GetImmersiveReaderToken', { accessToken: 'reader-token', expiresIn: 600n } as never);
    const app = await openExam({}, { settings: { immersiveReaderAllowed: true } });
    const frames: string[] = [];
    await app.page.route('**/immersivereader/webapp/**', (route) => {
      frames.push(route.request().url());
      return route.fulfill({ contentType: 'text/html', body: READER_PAGE });
    });
    const launch = async (target: string) => {
      await app.page.locator(`.immersive-reader-button[data-target="${target}"]`).first().click();
      await app.page
        .frameLocator('#primary-pane iframe')
        .locator('#reader')
        .filter({ hasNotText: /^Reader$/ })
        .waitFor();
    };
    await launch('examInformation');
    const frame = app.page.frames().find((candidate) => candidate.url().includes('/immersivereader/'))!;
    type Received = { cogSvcsAccessToken: string; request: unknown };
    const received = await frame.evaluate(() => (window as unknown as { received: Received }).received);
    expect(received.cogSvcsAccessToken).toBe('reader-token');
    expect(received.request).toEqual({
      title: 'Geography',
      chunks: [{ content: '<p>Read well.</p>', mimeType: 'text/html' }],
    });
    expect(frames[0]).toMatch(/^https:\/\/vornekal\.[^/]+\/immersivereader\/webapp\/v1\.0\/reader\?/);
    await navBar(app).getByText('Immersive Reader').waitFor();
    expect(await app.page.locator('#exam-page').getAttribute('data-split')).toBe('true');
    await screenshot(app.page, 'tools-immersive-reader');
    const info = (await app.argsOf('send_info')).map((args) => args.msg);
    expect(info.filter((line) => line === 'Info (F) - Immersive Reader accessed.')).toHaveLength(1);
    expect(info).toContain('Info (F) - Immersive Reader was launched.');

    await navBar(app).getByRole('button', { name: 'Close' }).click();
    await navBar(app).waitFor({ state: 'detached' });
    expect(await app.page.locator('#primary-pane iframe').count()).toBe(0);

    await openQuestion(app);
    await launch('question');
    const calls = () => suite.backend.calls.filter((call) => call.method === 'GetImmersiveReaderToken');
    expect(calls()).toHaveLength(1);
    expect(calls()[0].authorization).toBeNull();

    await app.page.clock.fastForward(601_000);
    await launch('question');
    expect(calls()).toHaveLength(2);
    const launched = (await app.argsOf('send_info')).filter(
      (args) => args.msg === 'Info (F) - Immersive Reader was launched.',
    );
    expect(launched).toHaveLength(3);
    expect(
      (await app.argsOf('send_info')).filter((args) => args.msg === 'Info (F) - Immersive Reader accessed.'),
    ).toHaveLength(1);
  });

  it('a failed launch goes to the error display', async () => {
    suite.backend.answer('GetImmersiveReaderToken', { accessToken: 'reader-token', expiresIn: 600n } as never);
    const app = await openExam({}, { settings: { immersiveReaderAllowed: true } });
    await app.page.route('**/immersivereader/webapp/**', (route) =>
      route.fulfill({
        contentType: 'text/html',
        body: `<script>parent.postMessage('ImmersiveReader-LaunchResponse:' + JSON.stringify({ success: false, errorCode: 'TokenExpired' }), '*')</script>`,
      }),
    );
    await app.page.locator('.immersive-reader-button').first().click();
    await app.page.getByTestId('modal-error').getByText('An error occurred, please try again.').waitFor();
    await app.page.waitForFunction(() =>
      globalThis.__VK_FAKE__.calls.some((call) => String(call.args.msg).includes('source: immersiveReader/launch')),
    );
    expect(await navBar(app).count()).toBe(0);
  });
});
