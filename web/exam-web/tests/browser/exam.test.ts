// The exam page in Chromium: the demo exam, and fixture exams from the fake backend with the
// student's session already in the state. Clocks are Playwright's, moved by the tests.

import { readFileSync } from 'node:fs';
import { describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import {
  browserSuite,
  loadedExamDetails,
  LOGGED_IN,
  openApp,
  ORIGIN,
  pauseClock,
  PERMITTED,
  readSetting,
  screenshot,
  waitForBackend,
  type AppPage,
} from './harness';
import type { ExamDetails } from '../../src/store/exam';

const CONTRACT = JSON.parse(
  readFileSync(new URL('../../../../testdata/answer-contract/textual-answer.json', import.meta.url), 'utf8'),
);

const suite = browserSuite();

const NATIVE = { check_update: { ok: null } };
const HARD = 11;
const SOFT = 12;
const SINGLE = 13;
const MULTIPLE = 14;
const GAP = 15;

const base = (id: number, title: string, bodyHtml = `<p>${title}?</p>`) => ({
  questionId: BigInt(id),
  title,
  about: `About ${title}`,
  bodyHtml,
  maxScore: 2,
});
const options = (...titles: string[]) => titles.map((title, i) => ({ id: BigInt(i + 1), title }));

// Five questions: two textual ones with a hard and a soft limit of three words, the choice
// questions and a word gap with two gaps.
const QUESTIONS = {
  order: [HARD, SOFT, SINGLE, MULTIPLE, GAP].map((id, i) => ({
    questionId: BigInt(id),
    questionType: [1, 1, 2, 3, 4][i],
  })),
  textual: {
    [HARD]: { questionBase: base(HARD, 'Hard limit'), limit: 3, limitValue: 3 },
    [SOFT]: { questionBase: base(SOFT, 'Soft limit'), limit: 2, limitValue: 3 },
  },
  singleChoice: { [SINGLE]: { questionBase: base(SINGLE, 'Pick one'), options: options('Yes', 'No') } },
  multipleChoice: {
    [MULTIPLE]: { questionBase: base(MULTIPLE, 'Pick two'), options: options('A', 'B', 'C', 'D'), maxSelections: 2n },
  },
  wordGap: {
    [GAP]: {
      questionBase: base(
        GAP,
        'Gaps',
        '<p>Sun in the <span class="qzWordGap fr-inner" qz-wg-id="g1" qz-wg-width="80"></span> and <span class="qzWordGap fr-inner" qz-wg-id="g2" qz-wg-width="80"></span>.</p>',
      ),
      blanks: [{ guid: 'g1' }, { guid: 'g2' }],
    },
  },
};
const ANSWERS = {
  textual: { [HARD]: { questionId: BigInt(HARD), version: 3 }, [SOFT]: { questionId: BigInt(SOFT), version: 3 } },
  singleChoice: { [SINGLE]: { questionId: BigInt(SINGLE) } },
  multipleChoice: { [MULTIPLE]: { questionId: BigInt(MULTIPLE) } },
  wordGap: { [GAP]: { questionId: BigInt(GAP) } },
};

// The fixture's answers with the textual answer of `questionId` made of `answerBlocks`.
const withTextualAnswer = (questionId: number, answerBlocks: object[]) => ({
  ...ANSWERS,
  textual: { ...ANSWERS.textual, [questionId]: { questionId: BigInt(questionId), version: 3, answerBlocks } },
});

const DRAWING = '<svg xmlns="http://www.w3.org/2000/svg" width="10" height="10"><rect width="10" height="10"/></svg>';

// The fixture's answers with the textual answer of `questionId` made of the text `body` and a
// drawing as block 1, whose icon the text may hold.
const withTextAndDrawing = (questionId: number, body: string, wordCount: number, svg = DRAWING) =>
  withTextualAnswer(questionId, [
    { blockId: 0, type: 1, body, wordCount },
    { blockId: 1, type: 3, body: svg, wordCount: 0 },
  ]);

// The question with the hard limit on screen, its answer the text `body` with the drawing of
// block 1, and the clock paused.
async function openHardLimitAnswer(body: string, wordCount: number): Promise<AppPage> {
  const app = await openFixtureExam({}, withTextAndDrawing(HARD, body, wordCount), 1);
  await pauseClock(app.page);
  await app.page.getByRole('button', { name: 'Go to first question' }).click();
  return app;
}

// The macOS permissions granted, so that their overlay stays away.
const openDemoExam = () => openApp(suite.browser, { answers: NATIVE }, '/demo', { state: { device: PERMITTED } });

function sessionState(exam: Partial<ExamDetails> = {}) {
  return {
    ...LOGGED_IN,
    exam: {
      examDetails: loadedExamDetails({
        duration: 600,
        durationSetting: 2,
        descriptionHtml:
          '<p id="description">Answer <b>all</b>.<img src="x" onerror="window.__hacked=1"><script>window.__hacked=2</script></p>',
        allowExternalPaste: true,
        ...exam,
      }),
      examDetailsSettings: {
        spellcheckAllowed: false,
        textToSpeechAllowed: false,
        usbAudioAllowed: false,
        immersiveReaderAllowed: false,
      },
      isEditableFieldFocused: false,
      isOnlineHandInTriggered: false,
    },
  };
}

// The fixture exam with `answers` from the backend, of which `answered` are not empty.
async function openFixtureExam(
  exam: Record<string, unknown> = {},
  answers: object = ANSWERS,
  answered = 0,
): Promise<AppPage> {
  suite.backend.answer('GetQuestions', QUESTIONS as never);
  suite.backend.answer('GetAnswers', answers as never);
  const app = await openApp(suite.browser, { answers: NATIVE }, '/exam', {
    state: sessionState(exam),
    backend: suite.backend,
  });
  await app.page.locator('#exam-information').waitFor();
  await app.page.getByText(`${answered}/5`).waitFor();
  return app;
}

const infoLines = async (app: AppPage) => (await app.argsOf('send_info')).map((args) => String(args.msg));

async function waitForCalls(app: AppPage, command: string, count: number) {
  await app.page.waitForFunction(
    ([wanted, n]) => globalThis.__VK_FAKE__.calls.filter((call) => call.cmd === wanted).length >= n,
    [command, count] as const,
    { timeout: 20_000 },
  );
}

const editor = (page: Page) => page.locator('.answer-editor');

// Points of the window outside the box of `selector` whose topmost element is inside that box:
// where exam content covers the rest of the page.
const coveredOutside = (page: Page, selector: string) =>
  page.evaluate((content) => {
    const box = document.querySelector(content);
    if (!box) throw new Error(`${content} is not on the page`);
    const own = box.getBoundingClientRect();
    const covered: string[] = [];
    for (let x = 2; x < innerWidth; x += 20)
      for (let y = 2; y < innerHeight; y += 20) {
        if (x >= own.left && x <= own.right && y >= own.top && y <= own.bottom) continue;
        const hit = document.elementFromPoint(x, y);
        if (hit && box.contains(hit)) covered.push(`${x},${y}`);
      }
    return covered;
  }, selector);
const counter = (page: Page) => page.locator('.word-counter');

// The place `offset` characters into the first text of the editor that holds `text`: the caret is
// put there, or, with `dropped`, that text is dropped there as dragged text is.
const atText = (page: Page, text: string, offset: number, dropped?: string) =>
  editor(page).evaluate(
    (element, [text, offset, dropped]) => {
      const walker = document.createTreeWalker(element, NodeFilter.SHOW_TEXT);
      let node = walker.nextNode();
      while (node && !node.textContent!.includes(text)) node = walker.nextNode();
      if (!node) throw new Error(`no text ${text} in the editor`);
      const at = node.textContent!.indexOf(text) + offset;
      if (dropped === undefined) return void document.getSelection()!.setBaseAndExtent(node, at, node, at);
      const range = document.createRange();
      range.setStart(node, at);
      range.setEnd(node, at + 1);
      const box = range.getBoundingClientRect();
      const data = new DataTransfer();
      data.setData('text/plain', dropped);
      const point = { clientX: box.left + 1, clientY: box.top + box.height / 2 };
      element.dispatchEvent(new DragEvent('drop', { dataTransfer: data, ...point, bubbles: true, cancelable: true }));
    },
    [text, offset, dropped] as const,
  );

// The drawing tool opened over the question with the soft limit, whose text is "Plot"; the clock
// paused.
async function openDrawingTool(exam: Record<string, unknown> = {}): Promise<AppPage> {
  const app = await openFixtureExam(exam);
  const { page } = app;
  await pauseClock(page);
  await page.locator('.question-nav-item[data-question-id="12"]').click();
  await editor(page).click();
  await page.keyboard.type('Plot');
  await page.getByRole('button', { name: 'Create drawing' }).click();
  await page.locator('#drawing-tool canvas.upper-canvas').waitFor();
  return app;
}

// A line drawn with the drawing tool's line tool, between two points of its canvas.
async function drawLine(page: Page, [x1, y1]: [number, number], [x2, y2]: [number, number]) {
  await page.getByRole('button', { name: 'Line', exact: true }).click();
  const box = (await page.locator('#drawing-tool canvas.upper-canvas').boundingBox())!;
  await page.mouse.move(box.x + x1, box.y + y1);
  await page.mouse.down();
  await page.mouse.move(box.x + x2, box.y + y2, { steps: 4 });
  await page.mouse.up();
}

// The keys of a record, all the way down: the shape the native reader checks.
function shape(value: unknown): unknown {
  if (Array.isArray(value)) return value.length ? [shape(value[0])] : [];
  if (value && typeof value === 'object')
    return Object.fromEntries(
      Object.entries(value)
        .map(([key, inner]) => [key, shape(inner)])
        .sort(),
    );
  return typeof value;
}

describe('demo exam', () => {
  it('opens on the exam information and moves freely between the questions', async () => {
    const app = await openDemoExam();
    const { page } = app;
    await page.getByRole('heading', { name: 'DEMO EXAM' }).waitFor();
    await screenshot(page, 'demo-information');
    await page.getByRole('button', { name: 'Go to first question' }).click();
    await page.getByRole('heading', { name: 'Question 1 - Text Question' }).waitFor();
    await page.locator('.question-nav-item[data-question-id="351027034"]').click();
    await page.getByRole('heading', { name: 'Question 3 - Single Choice Question' }).waitFor();
    await page.getByRole('button', { name: 'Previous question' }).click();
    await page.getByRole('heading', { name: 'Question 2 - Equations and drawings' }).waitFor();
    // The formula of the question text is typeset.
    await page.locator('#question-body .formula .katex').first().waitFor();
    await page.locator('.question-nav-item').last().click();
    await page.getByText('This is the last question of the exam!', { exact: false }).waitFor();
    const lines = await infoLines(app);
    for (const id of ['351037032', '351027034', '354827033', '358467033'])
      expect(lines).toContain(`Info (F) - Question ${id} accessed.`);
    // The demo exam saves nowhere and starts no lockdown.
    const commands = await app.commands();
    expect(commands).not.toContain('save_textual_answer_stream');
    expect(commands.filter((command) => command.startsWith('plugin:lockdown-lite|run'))).toEqual([]);
    expect(await readSetting(app, 'EXAM_DATA')).toBeUndefined();
    expect(app.pageErrors).toEqual([]);
  });

  it('opens a question at its top, wherever the one before was scrolled', async () => {
    const app = await openDemoExam();
    const { page } = app;
    await page.getByRole('button', { name: 'Go to first question' }).click();
    await page.getByRole('heading', { name: 'Question 1 - Text Question' }).waitFor();
    // A laptop's screen, lower than the first question.
    await page.setViewportSize({ width: 1280, height: 560 });
    const main = page.locator('main');
    const box = (await main.boundingBox())!;
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.wheel(0, 5_000);
    await expect.poll(() => main.evaluate((element) => element.scrollTop)).toBeGreaterThan(100);
    await page.locator('.question-nav-item[data-question-id="354827033"]').click();
    const title = page.getByRole('heading', { name: 'Question 2 - Equations and drawings' });
    await title.waitFor();
    expect(await main.evaluate((element) => element.scrollTop)).toBe(0);
    expect((await title.boundingBox())!.y).toBeGreaterThanOrEqual(box.y);
  });

  it('limits the multiple choice to two and clears a single choice chosen again', async () => {
    const app = await openDemoExam();
    const { page } = app;
    await page.getByRole('button', { name: 'Go to first question' }).click();
    await page.locator('.question-nav-item[data-question-id="352037031"]').click();
    const boxes = page.locator('#choice-answer input[type="checkbox"]');
    await boxes.nth(0).check();
    await boxes.nth(2).check();
    await expect(boxes.nth(1).isDisabled()).resolves.toBe(true);
    await expect(boxes.nth(3).isDisabled()).resolves.toBe(true);
    await page.getByText('* Only 2 alternatives can be chosen.').waitFor();
    await boxes.nth(0).uncheck();
    await expect(boxes.nth(1).isDisabled()).resolves.toBe(false);
    await page.getByText('1/6').waitFor();

    await page.locator('.question-nav-item[data-question-id="351027034"]').click();
    const radios = page.locator('#choice-answer input[type="radio"]');
    await radios.nth(0).click();
    await page.getByText('2/6').waitFor();
    await radios.nth(0).click();
    await page.getByText('1/6').waitFor();
    await expect(radios.nth(0).isChecked()).resolves.toBe(false);
    const lines = await infoLines(app);
    expect(lines).toContain('Info (F) - MultipleChoiceQuestion: 352037031. Answer changed to alternatives: 1 3.');
    expect(lines).toContain('Info (F) - SingleChoiceQuestion: 351027034. Answer changed to alternative: 0.');
  });

  it('inserts, edits and removes an equation', async () => {
    const app = await openDemoExam();
    const { page } = app;
    await page.getByRole('button', { name: 'Go to first question' }).click();
    await page.locator('.question-nav-item[data-question-id="354827033"]').click();
    await editor(page).click();
    await page.keyboard.type('Roots');
    await page.getByRole('button', { name: 'Equation editor' }).click();
    const field = editor(page).locator('.formula-node');
    await field.waitFor();
    await page.waitForFunction(() => document.activeElement?.tagName === 'MATH-FIELD');
    await page.keyboard.type('x+1');
    await expect.poll(() => field.getAttribute('data-latex')).toBe('x+1');
    await page.locator('#math-keyboard.visible').waitFor();
    await screenshot(page, 'demo-equation');
    // Edited: the formula changes in place.
    await page.keyboard.press('Escape');
    await field.locator('.katex').waitFor();
    await field.click();
    await page.waitForFunction(() => document.activeElement?.tagName === 'MATH-FIELD');
    await page.keyboard.press('Backspace');
    await page.keyboard.type('2');
    await expect.poll(() => field.getAttribute('data-latex')).toBe('x+2');
    await page.keyboard.press('Escape');
    // The answer text carries the formula as a math-field with its LaTeX.
    await expect
      .poll(async () => (await infoLines(app)).some((line) => /<math-field[^>]*latex="x\+2"/.test(line)))
      .toBe(true);
    // Removed: a Backspace in the text after it deletes it whole.
    await editor(page)
      .locator('p')
      .click({ position: { x: 400, y: 5 } });
    await page.keyboard.press('End');
    await page.keyboard.press('Backspace');
    await page.keyboard.press('Backspace');
    await expect.poll(() => field.count()).toBe(0);
    await expect.poll(async () => (await editor(page).textContent())?.trim()).toBe('Roots');
    expect(app.pageErrors).toEqual([]);
  });

  it('keeps the formula field off the math keyboard and closes the tooltip once the formula is in', async () => {
    const app = await openDemoExam();
    const { page } = app;
    await page.getByRole('button', { name: 'Go to first question' }).click();
    await page.locator('.question-nav-item[data-question-id="354827033"]').click();
    await editor(page).click();
    await page.keyboard.type('Roots');
    const equation = page.getByRole('button', { name: 'Equation editor' });
    await equation.hover();
    const tooltip = page.getByRole('tooltip', { name: 'Equation editor' });
    await tooltip.waitFor();
    await equation.click();
    await page.waitForFunction(() => document.activeElement?.tagName === 'MATH-FIELD');
    await page.locator('#math-keyboard.visible').waitFor();
    // Every tab of the keyboard is the element a click at its middle reaches.
    const tabs = page.locator('#math-keyboard .MLK__layer.is-visible .MLK__toolbar > .left > div');
    await expect.poll(() => tabs.count()).toBe(4);
    await expect
      .poll(() =>
        tabs.evaluateAll((found) =>
          found.map((tab) => {
            const box = tab.getBoundingClientRect();
            return tab.contains(document.elementFromPoint(box.x + box.width / 2, box.y + box.height / 2));
          }),
        ),
      )
      .toEqual([true, true, true, true]);
    await screenshot(page, 'demo-equation-keyboard');
    await page.keyboard.type('x');
    await expect.poll(() => editor(page).locator('.formula-node').getAttribute('data-latex')).toBe('x');
    await page.keyboard.press('Enter');
    await page.locator('#math-keyboard.visible').waitFor({ state: 'detached' });
    await tooltip.waitFor({ state: 'hidden', timeout: 20_000 });
    expect(app.pageErrors).toEqual([]);
  });

  it('writes the word gaps in the font of the text around them', async () => {
    const app = await openDemoExam();
    const { page } = app;
    await page.getByRole('button', { name: 'Go to first question' }).click();
    await page.locator('.question-nav-item[data-question-id="414477005"]').click();
    const gap = page.locator('.word-gap-input').first();
    await gap.waitFor();
    const fonts = await gap.evaluate((input) => {
      const font = (element: Element) => {
        const style = getComputedStyle(element);
        return [style.fontFamily, style.fontSize, style.lineHeight];
      };
      return { gap: font(input), text: font(input.parentElement!) };
    });
    expect(fonts.gap).toEqual(fonts.text);
  });
});

describe('fixture exam', () => {
  it('renders the description sanitised', async () => {
    const app = await openFixtureExam();
    await app.page.locator('#exam-information b', { hasText: 'all' }).waitFor();
    expect(await app.page.locator('#exam-information script').count()).toBe(0);
    expect(await app.page.locator('#description img').getAttribute('onerror')).toBeNull();
    expect(await app.page.evaluate(() => (globalThis as { __hacked?: unknown }).__hacked)).toBeUndefined();
  });

  it('keeps exam content that would cover the page inside its own box', async () => {
    const cover = 'position:fixed;top:0;left:0;width:100vw;height:100vh;z-index:2147483647';
    const description =
      '<p id="description">Read carefully.</p>' +
      `<div style="${cover};background:#f00">cover</div>` +
      `<div style="${cover};background:#00f;pointer-events:none"></div>` +
      '<div style="position:absolute;top:-3000px;left:-3000px;width:9000px;height:9000px;z-index:99999;background:#0f0"></div>' +
      '<div style="margin-top:-3000px;height:3000px;background:#ff0"></div>' +
      '<div style="transform:translate(-2000px,-2000px) scale(50);background:#0ff">moved</div>' +
      '<p>text</p><style>#top-bar { display: none } body { visibility: hidden }</style>';
    const drawing =
      `<svg xmlns="http://www.w3.org/2000/svg" width="10" height="10" style="${cover}">` +
      '<style>#top-bar { display: none } body { visibility: hidden }</style><rect width="10" height="10" fill="#f00"/></svg>';
    const app = await openFixtureExam(
      { descriptionHtml: description },
      withTextAndDrawing(SOFT, '<p>Plot <img class="drawing-icon" svg-id="svg12-1"></p>', 1, drawing),
      1,
    );
    const { page } = app;
    await pauseClock(page);
    const topBar = page.locator('#top-bar');
    const handIn = page.getByRole('button', { name: 'Hand in exam' });
    await page.locator('#description').waitFor();
    expect(await coveredOutside(page, '#exam-information .exam-content')).toEqual([]);
    const withDescription = await topBar.screenshot();
    await screenshot(page, 'exam-hostile-description');
    await handIn.click({ trial: true });
    // The top bar looks the same with the content on screen as without it (once the hand-in
    // button's hover has faded).
    const looksAs = (expected: Buffer) =>
      expect.poll(async () => (await topBar.screenshot()).equals(expected), { timeout: 20_000 }).toBe(true);

    await page.locator('.question-nav-item[data-question-id="12"]').click();
    const icon = editor(page).locator('img.drawing-icon');
    await icon.waitFor();
    await looksAs(withDescription);
    await icon.hover();
    await page.locator('.drawing-preview').waitFor({ state: 'attached' });
    expect(await coveredOutside(page, '.drawing-preview')).toEqual([]);
    await looksAs(withDescription);
    await handIn.click({ trial: true });
    expect(app.pageErrors).toEqual([]);
  });

  it('shows a link of exam content as text that leads nowhere', async () => {
    const app = await openFixtureExam({
      descriptionHtml:
        '<p id="description">See <a href="https://elsewhere.example/" target="_blank">the atlas</a> and ' +
        '<a href="/login">the start page</a>.</p>',
    });
    const { page } = app;
    const navigations: string[] = [];
    page.on('framenavigated', (frame) => navigations.push(frame.url()));
    await page.getByText('the atlas').click();
    await page.getByText('the start page').click();
    await page.getByText('the start page').click({ button: 'middle' });
    // Long enough for a navigation or a new window to begin.
    await new Promise((resolve) => setTimeout(resolve, 500));
    expect(navigations).toEqual([]);
    expect(page.context().pages()).toHaveLength(1);
    expect(page.url()).toBe(`${ORIGIN}/exam`);
    await page.locator('#description').waitFor();
  });

  it('saves every type on each change of question, locally, and every 30 s', async () => {
    const app = await openFixtureExam();
    const { page } = app;
    await pauseClock(page);
    await page.getByRole('button', { name: 'Go to first question' }).click();
    await editor(page).click();
    await page.keyboard.type('Cells divide');
    await page.getByRole('button', { name: 'Next question' }).click();
    await waitForCalls(app, 'save_textual_answer_stream', 1);
    const [saved] = await app.argsOf('save_textual_answer_stream');
    const sent = saved.textualAnswer as typeof CONTRACT;
    expect(sent.examId).toBe('42');
    expect(sent.studentId).toBe('7');
    expect(sent.answer.questionId).toBe(String(HARD));
    expect(sent.answer.answerBlocks).toEqual([{ blockId: 0, type: 1, body: '<p>Cells divide</p>', wordCount: 2 }]);
    // Exactly the keys of the shared contract that the native reader accepts (no time: the answer
    // came without one).
    const contractAnswer: Partial<typeof CONTRACT.answer> = { ...CONTRACT.answer };
    delete contractAnswer.updatedAt;
    expect(shape(sent)).toEqual(
      shape({ ...CONTRACT, answer: { ...contractAnswer, answerBlocks: [CONTRACT.answer.answerBlocks[0]] } }),
    );

    // The local copy holds the answer left, with its time.
    await expect.poll(() => readSetting(app, 'EXAM_DATA')).toBeTruthy();
    const entry = JSON.parse((await readSetting(app, 'EXAM_DATA'))!)['User-ada@example.comexamId42'];
    expect(entry.answers.textual[HARD].answerBlocks[0].body).toBe('<p>Cells divide</p>');
    expect(entry.answers.textual[HARD].updatedAt).toBe(entry.lastUpdated);
    expect(entry.timeLeft).toBeGreaterThan(590);
    expect(JSON.parse((await readSetting(app, 'LATEST_QUESTION'))!)).toEqual({
      questionId: String(SOFT),
      questionType: 'textual',
    });

    await page.locator('.question-nav-item[data-question-id="13"]').click();
    await page.locator('#choice-answer input[type="radio"]').nth(1).click();
    await page.locator('.question-nav-item[data-question-id="14"]').click();
    const [single] = await waitForBackend(suite.backend, 'SaveSingleChoiceAnswer', 1);
    expect(single.request).toEqual({ examId: '42', studentId: '7', answer: { questionId: '13', selectedOption: '2' } });
    expect(single.authorization).toBe('Bearer access');
    await page.locator('#choice-answer input[type="checkbox"]').nth(3).check();
    await page.locator('.question-nav-item[data-question-id="15"]').click();
    const [multiple] = await waitForBackend(suite.backend, 'SaveMultipleChoiceAnswer', 1);
    expect(multiple.request).toEqual({
      examId: '42',
      studentId: '7',
      answer: { questionId: '14', selectedOptions: ['4'] },
    });

    await page.locator('input[data-gap-id="g2"]').fill('west');
    await page.getByText('4/5').waitFor();
    expect(suite.backend.calls.filter((call) => call.method === 'SaveWordGapAnswer')).toHaveLength(0);
    // The periodic save sends the answer on screen after 30 s.
    await page.clock.runFor(30_000);
    const [gap] = await waitForBackend(suite.backend, 'SaveWordGapAnswer', 1);
    expect(gap.request).toEqual({
      examId: '42',
      studentId: '7',
      answer: { questionId: '15', gapEntries: [{ id: 'g2', phrase: 'west' }] },
    });
    await expect
      .poll(() => infoLines(app))
      .toContain('Info (F) - Remote save successful for: wordGap question with id 15.');
    // Saved and unchanged since: the next period sends nothing.
    await page.clock.runFor(30_000);
    await page.clock.runFor(1_000);
    expect(suite.backend.calls.filter((call) => call.method === 'SaveWordGapAnswer')).toHaveLength(1);
    await screenshot(page, 'exam-word-gap');
  });

  it('hands in an edit made while its answer was on its way to the backend', async () => {
    const app = await openFixtureExam();
    const { page } = app;
    await pauseClock(page);
    await page.evaluate(() => globalThis.__VK_FAKE__.hold('save_textual_answer_stream'));
    await page.getByRole('button', { name: 'Go to first question' }).click();
    await editor(page).click();
    await page.keyboard.type('Cells');
    await page.clock.runFor(30_000);
    await waitForCalls(app, 'save_textual_answer_stream', 1);
    await page.keyboard.type(' divide');
    await expect
      .poll(() => infoLines(app))
      .toContain('Info (F) - TextualQuestion: 11. Answer changed to: <p>Cells divide</p>.');
    await app.release('save_textual_answer_stream');
    await app.waitForLog('Info (F) - Remote save successful for: textual question with id 11.');

    await page.getByRole('button', { name: 'Hand in exam' }).click();
    await page.getByRole('dialog', { name: 'Hand in exam' }).getByRole('button', { name: 'Hand in exam' }).click();
    await waitForBackend(suite.backend, 'HandInExam', 1);
    const bodies = (await app.argsOf('save_textual_answer_stream')).map(
      (args) => (args.textualAnswer as typeof CONTRACT).answer.answerBlocks[0].body,
    );
    expect(bodies.filter((body: string) => body !== '')).toEqual(['<p>Cells</p>', '<p>Cells divide</p>']);
    expect(app.pageErrors).toEqual([]);
  });

  it('keeps the hard and the soft word limit', async () => {
    const app = await openFixtureExam();
    const { page } = app;
    await pauseClock(page);
    await page.getByRole('button', { name: 'Go to first question' }).click();
    await editor(page).click();
    await page.keyboard.type('one two three');
    await expect.poll(() => counter(page).textContent()).toBe('3 of 3 words hard limit');
    // A space and a new line add no word and go in; the letters of a new word do not, and join no
    // word either.
    await page.keyboard.type(' four');
    await expect.poll(() => counter(page).getAttribute('data-state')).toBe('error');
    await page.keyboard.press('Enter');
    await page.keyboard.type('five');
    expect(await editor(page).evaluate((element) => [...element.children].map((p) => p.textContent))).toEqual([
      'one two three ',
      '',
    ]);
    // Inside the last word typing goes on; the text stays three words.
    await page.keyboard.press('Backspace');
    await page.keyboard.press('Backspace');
    await page.keyboard.type('s');
    expect(await editor(page).innerText()).toBe('one two threes');
    // A space that would split a word is refused, and so is the letter typed after it there.
    await page.keyboard.press('ArrowLeft');
    await page.keyboard.type(' x');
    expect(await editor(page).innerText()).toBe('one two threes');
    await page.keyboard.press('ArrowLeft');
    await page.keyboard.type('e');
    expect(await editor(page).innerText()).toBe('one two threees');
    await page.clock.runFor(3_000);
    await expect.poll(() => counter(page).getAttribute('data-state')).toBe('normal');
    // A paste that would bring a fourth word pastes nothing; a formula adds no word.
    const paste = (text: string, html?: string) =>
      page.evaluate(
        ([text, html]) => {
          const data = new DataTransfer();
          data.setData('text/plain', text);
          if (html) data.setData('text/html', html);
          document
            .querySelector('.answer-editor')!
            .dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true }));
        },
        [text, html] as const,
      );
    await page.keyboard.press('End');
    await paste(' four');
    await expect.poll(() => counter(page).getAttribute('data-state')).toBe('error');
    expect(await editor(page).innerText()).toBe('one two threees');
    await page.clock.runFor(3_000);
    await paste('y^2', '<p> <math-field latex="y^2"></math-field></p>');
    await editor(page).locator('[data-latex="y^2"]').waitFor();
    expect(await counter(page).getAttribute('data-state')).toBe('normal');
    await expect.poll(() => counter(page).textContent()).toBe('3 of 3 words hard limit');
    await screenshot(page, 'exam-hard-limit');
    // A letter that would make a fourth word of a number is refused too.
    await page.keyboard.press('ControlOrMeta+A');
    await page.keyboard.press('Backspace');
    await page.keyboard.type('a 12 b c');
    await expect.poll(() => counter(page).textContent()).toBe('3 of 3 words hard limit');
    await page.keyboard.press('Home');
    for (let i = 0; i < 3; i++) await page.keyboard.press('ArrowRight');
    await page.keyboard.type('z');
    await expect.poll(() => counter(page).getAttribute('data-state')).toBe('error');
    expect(await editor(page).innerText()).toBe('a 12 b c');
    await expect.poll(() => counter(page).textContent()).toBe('3 of 3 words hard limit');

    await page.getByRole('button', { name: 'Next question' }).click();
    await editor(page).click();
    await page.keyboard.type('åsa äter en glass');
    await expect.poll(() => counter(page).textContent()).toBe('4 of 3 words soft limit');
    expect(await counter(page).getAttribute('data-state')).toBe('warning');
  });

  it('refuses every change that would bring a word past the hard limit, whatever brings it', async () => {
    const app = await openHardLimitAnswer(
      '<p><img class="drawing-icon" svg-id="svg11-1"> <strong>one</strong> <math-field latex="x^2"></math-field> two</p>',
      2,
    );
    const { page } = app;
    await editor(page).click();
    await page.keyboard.press('ControlOrMeta+End');
    await page.keyboard.type('  three');
    await expect.poll(() => counter(page).textContent()).toBe('3 of 3 words hard limit');
    const changes = async () =>
      (await infoLines(app)).filter((line) => line.startsWith('Info (F) - TextualQuestion: 11. Answer changed to:'));
    await expect.poll(async () => (await changes()).at(-1)).toContain('two  three');
    const typed = (await changes()).at(-1);
    const answer = await editor(page).innerHTML();
    expect(answer).toContain('<strong>one</strong>');
    expect(answer).toContain('data-latex="x^2"');

    const cdp = await page.context().newCDPSession(page);
    // A dead key as well: the accent first, then the letter it makes.
    const compose = async () => {
      await cdp.send('Input.imeSetComposition', { text: '´', selectionStart: 1, selectionEnd: 1 });
      await cdp.send('Input.imeSetComposition', { text: 'é', selectionStart: 1, selectionEnd: 1 });
      await cdp.send('Input.insertText', { text: 'é' });
    };
    const sources: [string, () => Promise<unknown>][] = [
      [
        'a toolbar character',
        async () => {
          await page.getByRole('button', { name: 'Special Characters' }).click();
          await page.getByRole('menuitem', { name: 'π' }).click();
        },
      ],
      ['dropped text', () => atText(page, '  three', 1, 'four')],
      ['inserted text', () => page.keyboard.insertText('é')],
      ['an input method', compose],
    ];
    for (const [source, change] of sources) {
      // The caret between the two spaces, where any letter makes a fourth word.
      await editor(page).focus();
      await atText(page, '  three', 1);
      await change();
      // The end of a composition.
      await page.clock.runFor(100);
      await expect.poll(() => counter(page).getAttribute('data-state'), { message: source }).toBe('error');
      await expect.poll(() => editor(page).innerHTML(), { message: source }).toBe(answer);
      await page.clock.runFor(3_000);
      await expect.poll(() => counter(page).getAttribute('data-state')).toBe('normal');
    }
    // An accent of a composition counts as a change until its letter is refused, and then goes,
    // from the undo history as well, even where it joined the text typed right before it: the
    // first undo takes back that text, the next one the text typed before.
    expect((await changes()).at(-1)).toBe(typed);
    await page.keyboard.press('ControlOrMeta+End');
    await page.keyboard.type(' ');
    await compose();
    await page.clock.runFor(100);
    await expect.poll(() => editor(page).textContent()).toMatch(/two {2}three $/);
    await page.keyboard.press('ControlOrMeta+Z');
    await expect.poll(() => editor(page).innerHTML()).toBe(answer);
    await page.keyboard.press('ControlOrMeta+Z');
    await expect.poll(() => editor(page).textContent()).not.toContain('three');
    await page.keyboard.press('ControlOrMeta+Shift+Z');
    await expect.poll(() => editor(page).innerHTML()).toBe(answer);
    await page.getByRole('button', { name: 'Next question' }).click();
    await waitForCalls(app, 'save_textual_answer_stream', 1);
    const [saved] = await app.argsOf('save_textual_answer_stream');
    const blocks = (saved.textualAnswer as typeof CONTRACT).answer.answerBlocks;
    expect(`Info (F) - TextualQuestion: 11. Answer changed to: ${blocks[0].body}.`).toBe(typed);
    expect(app.pageErrors).toEqual([]);
  });

  it('joins no word typed at the hard limit to the word after it, and takes what adds no word', async () => {
    const app = await openHardLimitAnswer('<p>one two three</p>', 3);
    const { page } = app;
    const cdp = await page.context().newCDPSession(page);
    const lastChange = async () =>
      (await infoLines(app))
        .filter((line) => line.startsWith('Info (F) - TextualQuestion: 11. Answer changed to:'))
        .at(-1);
    const keys = (...presses: string[]) =>
      async function press() {
        for (const key of presses) await page.keyboard.press(key);
      };
    const type = (text: string) => () => page.keyboard.type(text);
    // Each case starts from "one two three": where the caret goes, what is typed there, the answer
    // it leaves, and whether a key of it was refused.
    const cases: [string, () => Promise<unknown>, () => Promise<unknown>, string, boolean][] = [
      ['a word at the start of a word', () => atText(page, 'two', 0), type('big '), '<p>one  two three</p>', true],
      ['a word at the start of the text', () => atText(page, 'one', 0), type('The '), '<p> one two three</p>', true],
      [
        'a word after Enter before a word',
        () => atText(page, 'three', 0),
        async () => {
          await page.keyboard.press('Enter');
          await page.keyboard.type('big ');
        },
        '<p>one two </p><p> three</p>',
        true,
      ],
      [
        'two words where a word was deleted with its space',
        () => atText(page, 'three', 0),
        async () => {
          await keys('Backspace', 'Backspace', 'Backspace', 'Backspace')();
          await page.keyboard.type('is made ');
        },
        '<p>one is  three</p>',
        true,
      ],
      [
        'a dead key and its letter at the start of a word',
        () => atText(page, 'two', 0),
        async () => {
          await cdp.send('Input.imeSetComposition', { text: '´', selectionStart: 1, selectionEnd: 1 });
          await cdp.send('Input.imeSetComposition', { text: 'é', selectionStart: 1, selectionEnd: 1 });
          await cdp.send('Input.insertText', { text: 'é' });
        },
        '<p>one two three</p>',
        true,
      ],
      [
        'a word over a selected word',
        async () => {
          await atText(page, 'two', 0);
          await keys('Shift+ArrowRight', 'Shift+ArrowRight', 'Shift+ArrowRight')();
        },
        type('big'),
        '<p>one big three</p>',
        false,
      ],
      // Backspace and a capital: the letter typed where a word's first letter was deleted is that
      // word's, and so is the one an undo puts back there, right after or later.
      [
        'a first letter deleted and typed back',
        () => atText(page, 'two', 1),
        async () => {
          await page.keyboard.press('Backspace');
          await page.keyboard.type('T');
        },
        '<p>one Two three</p>',
        false,
      ],
      [
        'a first letter deleted and undone',
        () => atText(page, 'two', 1),
        keys('Backspace', 'ControlOrMeta+Z'),
        '<p>one two three</p>',
        false,
      ],
      [
        'a first letter deleted and undone after another change',
        () => atText(page, 'two', 1),
        async () => {
          await keys('Backspace', 'ControlOrMeta+End')();
          await page.keyboard.type('!');
          await keys('ControlOrMeta+Z', 'ControlOrMeta+Z')();
        },
        '<p>one two three</p>',
        false,
      ],
      [
        'a word at the start of a word after a deletion elsewhere',
        () => atText(page, 'three', 5),
        async () => {
          await page.keyboard.press('Backspace');
          await atText(page, 'two', 0);
          await page.keyboard.type('big ');
        },
        '<p>one  two thre</p>',
        true,
      ],
      ['a number after a space', keys('ControlOrMeta+End'), type(' 42'), '<p>one two three 42</p>', false],
      ['punctuation after a space', keys('ControlOrMeta+End'), type(' ... !'), '<p>one two three ... !</p>', false],
    ];
    for (const [name, caret, typing, answer, refused] of cases) {
      await editor(page).focus();
      await keys('ControlOrMeta+A', 'Backspace')();
      await page.keyboard.type('one two three');
      await expect
        .poll(lastChange, { message: name })
        .toBe('Info (F) - TextualQuestion: 11. Answer changed to: <p>one two three</p>.');
      await caret();
      await typing();
      // The end of a composition.
      await page.clock.runFor(100);
      await expect.poll(() => editor(page).innerHTML(), { message: name }).toBe(answer);
      await expect
        .poll(lastChange, { message: name })
        .toBe(`Info (F) - TextualQuestion: 11. Answer changed to: ${answer}.`);
      expect(await counter(page).getAttribute('data-state'), name).toBe(refused ? 'error' : 'normal');
      await page.clock.runFor(3_000);
    }
    // The periodic save may have come meanwhile: the one of leaving the question is the last.
    const savedBefore = (await app.argsOf('save_textual_answer_stream')).length;
    await page.getByRole('button', { name: 'Next question' }).click();
    await waitForCalls(app, 'save_textual_answer_stream', savedBefore + 1);
    const saved = (await app.argsOf('save_textual_answer_stream')).at(-1)!;
    expect((saved.textualAnswer as typeof CONTRACT).answer.answerBlocks[0].body).toBe(cases.at(-1)![3]);
    expect(app.pageErrors).toEqual([]);
  });

  it('cuts an answer that came over the hard limit back at its first change, and keeps its drawings', async () => {
    const app = await openHardLimitAnswer(
      '<p><img class="drawing-icon" svg-id="svg11-1"> 12 <strong>one</strong> two three four</p>',
      4,
    );
    const { page } = app;
    // A letter inside a word adds none, yet leaves four.
    await atText(page, 'one', 3);
    await page.keyboard.type('z');
    await expect.poll(() => editor(page).textContent()).toBe('12 onez two');
    await editor(page).locator('img.drawing-icon[svg-id="svg11-1"]').waitFor();
    await page.getByRole('button', { name: 'Next question' }).click();
    await waitForCalls(app, 'save_textual_answer_stream', 1);
    const [saved] = await app.argsOf('save_textual_answer_stream');
    const blocks = (saved.textualAnswer as typeof CONTRACT).answer.answerBlocks;
    expect(blocks.map((block: { blockId: number }) => block.blockId)).toEqual([0, 1]);
    expect(blocks[0].body).toContain('svg-id="svg11-1"');
    expect(blocks[1].body).toContain('<rect');
    expect(app.pageErrors).toEqual([]);
  });

  it('reports the whole text at each change, as the editor writes it, whichever block the key changes', async () => {
    const body =
      '<h2>Cells</h2><p>Plants <strong>make</strong> sugar</p><ul><li><p>light</p></li><li><p>water</p></li></ul>' +
      '<table><tbody><tr><td><p>carbon dioxide</p></td><td><p><math-field latex="x^2"></math-field></p></td></tr></tbody></table>' +
      '<p><img class="drawing-icon" svg-id="svg12-1"> photosynthesis</p>';
    const app = await openFixtureExam({}, withTextAndDrawing(SOFT, body, 9), 1);
    const { page } = app;
    await pauseClock(page);
    await page.getByRole('button', { name: 'Go to first question' }).click();
    await page.getByRole('button', { name: 'Next question' }).click();
    await expect.poll(() => counter(page).textContent()).toBe('9 of 3 words soft limit');
    const lastChange = async () =>
      (await infoLines(app))
        .filter((line) => line.startsWith('Info (F) - TextualQuestion: 12. Answer changed to:'))
        .at(-1);
    const ownHtml = () =>
      editor(page).evaluate((element) => (element as unknown as { editor: { getHTML(): string } }).editor.getHTML());
    // A word split in the list, the table and the last block, then the heading changed: each
    // change is reported with the blocks it did not touch.
    const edits: [string, number, string, string][] = [
      ['water', 2, ' ', '10 of 3 words soft limit'],
      ['dioxide', 2, ' ', '11 of 3 words soft limit'],
      ['photosynthesis', 5, ' ', '12 of 3 words soft limit'],
      ['Cells', 5, ' divide', '13 of 3 words soft limit'],
    ];
    for (const [text, offset, typed, count] of edits) {
      await atText(page, text, offset);
      await page.keyboard.type(typed);
      await expect.poll(() => counter(page).textContent()).toBe(count);
      const html = await ownHtml();
      await expect.poll(lastChange).toBe(`Info (F) - TextualQuestion: 12. Answer changed to: ${html}.`);
    }
    expect(app.pageErrors).toEqual([]);
  });

  it('offers undo and redo only when there is a change to take back or bring again', async () => {
    const { page } = await openDemoExam();
    await pauseClock(page);
    await page.getByRole('button', { name: 'Go to first question' }).click();
    const undo = page.getByRole('button', { name: 'Undo', exact: true });
    const redo = page.getByRole('button', { name: 'Redo', exact: true });
    await expect.poll(() => undo.isDisabled()).toBe(true);
    await expect.poll(() => redo.isDisabled()).toBe(true);
    await editor(page).click();
    await page.keyboard.type('Plants');
    await expect.poll(() => undo.isDisabled()).toBe(false);
    await expect.poll(() => redo.isDisabled()).toBe(true);
    await undo.click();
    await expect.poll(() => editor(page).textContent()).toBe('');
    await expect.poll(() => undo.isDisabled()).toBe(true);
    await expect.poll(() => redo.isDisabled()).toBe(false);
  });

  it('inserts, edits and removes a drawing', async () => {
    const app = await openDrawingTool();
    const { page } = app;
    const canvas = page.locator('#drawing-tool canvas.upper-canvas');
    expect(await page.getByRole('button', { name: 'Hand in exam' }).count()).toBe(0);
    await drawLine(page, [100, 100], [160, 140]);
    await screenshot(page, 'exam-drawing-tool');
    await page.getByRole('button', { name: 'Save' }).click();
    const icon = editor(page).locator('img.drawing-icon[svg-id="svg12-1"]');
    await icon.waitFor();
    await page.getByRole('button', { name: 'Hand in exam' }).waitFor();

    await page.clock.runFor(30_000);
    await waitForCalls(app, 'save_textual_answer_stream', 1);
    const blocks = async (n: number) =>
      ((await app.argsOf('save_textual_answer_stream'))[n - 1].textualAnswer as typeof CONTRACT).answer.answerBlocks;
    const [text, drawing] = await blocks(1);
    expect(text.body).toContain('svg-id="svg12-1"');
    expect(drawing).toMatchObject({ blockId: 1, type: 3, wordCount: 0 });
    const svg = new RegExp('<svg[^>]*viewBox="([-\\d. ]+)"').exec(drawing.body)![1].split(' ').map(Number);
    // The box around the line (width 2) from (100,100) to (160,140).
    expect(svg[2]).toBeGreaterThanOrEqual(60);
    expect(svg[2]).toBeLessThan(70);
    expect(svg[3]).toBeGreaterThanOrEqual(40);
    expect(svg[3]).toBeLessThan(50);

    // Edited: the drawing opens beside the questions with its SVG, and its block changes.
    await icon.click();
    await page.getByRole('button', { name: 'Edit', exact: true }).click();
    await canvas.waitFor();
    expect(await page.locator('#exam-page').getAttribute('data-split')).toBe('true');
    await drawLine(page, [10, 10], [30, 20]);
    await page.getByRole('button', { name: 'Save' }).click();
    await page.clock.runFor(30_000);
    await waitForCalls(app, 'save_textual_answer_stream', 2);
    const [, edited] = await blocks(2);
    expect(edited.blockId).toBe(1);
    expect(edited.body).not.toBe(drawing.body);

    // Removed: its block leaves the answer at the next periodic save.
    await icon.click();
    await page.getByRole('button', { name: 'Remove' }).click();
    await expect.poll(() => icon.count()).toBe(0);
    await page.clock.runFor(30_000);
    await waitForCalls(app, 'save_textual_answer_stream', 3);
    const after = await blocks(3);
    expect(after.map((block: { blockId: number }) => block.blockId)).toEqual([0]);
    expect(after[0].body).not.toContain('drawing-icon');
    expect(app.pageErrors).toEqual([]);
  });

  // The drawing tool beside the questions stays open while the student moves on.
  it('puts a drawing saved after the student moved on into its own answer, icon included', async () => {
    const app = await openDrawingTool();
    const { page } = app;
    await drawLine(page, [100, 100], [160, 140]);
    await page.getByRole('button', { name: 'Split screen' }).click();
    await page.getByRole('button', { name: 'Next question' }).click();
    await page.getByRole('heading', { name: 'Pick one' }).waitFor();
    await page.getByRole('button', { name: 'Save' }).click();
    await page.locator('#drawing-tool').waitFor({ state: 'detached' });
    await page.getByRole('button', { name: 'Previous question' }).click();
    await editor(page).locator('img.drawing-icon[svg-id="svg12-1"]').waitFor();
    await editor(page).click();
    await page.keyboard.press('ControlOrMeta+End');
    await page.keyboard.type(' more');
    await page.getByRole('button', { name: 'Next question' }).click();
    await waitForCalls(app, 'save_textual_answer_stream', 2);
    const saves = (await app.argsOf('save_textual_answer_stream')).map(
      (args) => (args.textualAnswer as typeof CONTRACT).answer,
    );
    expect(saves.map((answer) => answer.questionId)).toEqual([String(SOFT), String(SOFT)]);
    expect(saves[0].answerBlocks.map((block: { body: string }) => block.body)).toEqual(['<p>Plot</p>']);
    const [text, drawing] = saves[1].answerBlocks;
    expect(text.body).toContain('svg-id="svg12-1"');
    expect(text.body).toContain('more');
    expect(drawing).toMatchObject({ blockId: 1, type: 3, wordCount: 0 });
    expect(drawing.body).toContain('<svg');
    expect(app.pageErrors).toEqual([]);
  });

  // The answers handed in hold the drawing left open, whose tool the end of the exam covers.
  it.each([
    ['the time runs out', 'time'],
    ['a lockdown error forces the hand-in', 'lockdown'],
  ])('saves a drawing left open when %s, and hands it in', async (_, end) => {
    const app = await openDrawingTool({ duration: 60 });
    const { page } = app;
    await drawLine(page, [100, 100], [160, 140]);
    if (end === 'time') {
      await page.clock.runFor(60_000);
      await page.getByRole('dialog', { name: 'Your exam time has ended' }).getByRole('button').click();
    } else await app.emit('critical_lockdown_error', { Notify: { status: { Error: 'display mirrored' } } });
    await waitForBackend(suite.backend, 'HandInExam');
    await page.locator('#drawing-tool').waitFor({ state: 'detached' });
    const saves = (await app.argsOf('save_textual_answer_stream'))
      .map((args) => (args.textualAnswer as typeof CONTRACT).answer)
      .filter((answer) => answer.questionId === String(SOFT));
    const [text, drawing] = saves.at(-1)!.answerBlocks;
    expect(text.body).toContain('svg-id="svg12-1"');
    expect(drawing).toMatchObject({ blockId: 1, type: 3, wordCount: 0 });
    expect(drawing.body).toContain('<svg');
  });

  it('keeps a locked question order', async () => {
    const app = await openFixtureExam({ lockedQuestionOrder: true });
    const { page } = app;
    await page.getByRole('heading', { name: 'Locked question sequence' }).waitFor();
    await page.getByRole('button', { name: 'Go to next question' }).click();
    await page.getByRole('heading', { name: 'Hard limit' }).waitFor();
    expect(await page.locator('.question-nav-item').first().isDisabled()).toBe(true);
    expect(await page.getByRole('button', { name: 'Previous question' }).count()).toBe(0);
    await page.getByRole('button', { name: 'Next question' }).click();
    await page.getByRole('dialog', { name: 'Are you sure?' }).waitFor();
    await page.getByRole('dialog').getByRole('button', { name: 'Go to next question' }).click();
    await page.getByRole('heading', { name: 'Soft limit' }).waitFor();
    await page.getByRole('button', { name: 'Exam Information', exact: true }).click();
    // Back on the information, "Go to next question" returns to the question last opened.
    await page.getByRole('button', { name: 'Go to next question' }).click();
    await page.getByRole('heading', { name: 'Soft limit' }).waitFor();
  });

  it('counts down and opens the time-up dialog at zero', async () => {
    const app = await openFixtureExam({ duration: 5 });
    const { page } = app;
    await pauseClock(page);
    const left = Number((await page.locator('#exam-timer').innerText()).replace('s', ''));
    expect(left).toBeGreaterThan(1);
    await page.clock.runFor((left - 1) * 1_000);
    await page.locator('#exam-timer', { hasText: '1s' }).waitFor();
    expect(await page.getByRole('dialog').count()).toBe(0);
    await page.clock.runFor(1_000);
    await page.getByRole('dialog', { name: 'Your exam time has ended' }).waitFor();
    await expect
      .poll(() => infoLines(app))
      .toContain('Info (F) - Time limit reached. Exam 42 handed in automatically.');
    await screenshot(page, 'exam-time-up');
  });
});
