// What the exam page renders again while the student types and while its clock runs. React calls
// the hook it offers its developer tools after every commit, in the production build too; the
// page's own hook finds there the components that rendered and places each by the first page
// element it renders (the build's component names are minified).

import { describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { browserSuite, openApp, pauseClock, PERMITTED } from './harness';

const suite = browserSuite();

// Run before the page's scripts: after each commit, the page element of every component that
// rendered or mounted in it goes to `__VK_RENDERS__`.
function trackRenders() {
  const COMPONENTS = new Set([0, 1, 11, 14, 15]); // function, class, forward ref, memo, simple memo
  const HOST = 5;
  const TEXT = 6;
  const PERFORMED_WORK = 1;
  type Fiber = {
    tag: number;
    flags: number;
    memoizedProps: unknown;
    stateNode: Node | null;
    child: Fiber | null;
    sibling: Fiber | null;
    return: Fiber | null;
    alternate: Fiber | null;
  };
  const renders: { element: Element | null; why: string }[] = [];
  (globalThis as Record<string, unknown>).__VK_RENDERS__ = renders;
  const firstHostNode = (fiber: Fiber): Node | null => {
    let node = fiber.child;
    while (node) {
      if (node.tag === HOST || node.tag === TEXT) return node.stateNode;
      if (node.child) {
        node = node.child;
        continue;
      }
      while (node && !node.sibling) {
        node = node.return;
        if (node === fiber) return null;
      }
      node = node?.sibling ?? null;
    }
    return null;
  };
  // A component that renders no element of its own (a style sheet's insertion) belongs to the
  // nearest one above it that does.
  const place = (fiber: Fiber): Element | null => {
    for (let at: Fiber | null = fiber; at; at = at.return) {
      const node = at.tag === HOST ? at.stateNode : firstHostNode(at);
      if (node) return node.nodeType === Node.TEXT_NODE ? node.parentElement : (node as Element);
    }
    return null;
  };
  // A subtree whose child list is the one of the commit before was not visited by this commit.
  const visit = (fiber: Fiber, before: Fiber | null) => {
    if (COMPONENTS.has(fiber.tag) && (before === null || (fiber.flags & PERFORMED_WORK) !== 0))
      renders.push({
        element: place(fiber),
        why: before === null ? 'mounted' : fiber.memoizedProps !== before.memoizedProps ? 'props' : 'state',
      });
    if (before !== null && fiber.child === before.child) return;
    for (let child = fiber.child; child; child = child.sibling) visit(child, child.alternate);
  };
  (globalThis as Record<string, unknown>).__REACT_DEVTOOLS_GLOBAL_HOOK__ = {
    supportsFiber: true,
    isDisabled: false,
    renderers: new Map(),
    inject: () => 1,
    onCommitFiberRoot: (_renderer: number, root: { current: Fiber }) => visit(root.current, root.current.alternate),
    onCommitFiberUnmount: () => undefined,
    onPostCommitFiberRoot: () => undefined,
    checkDCE: () => undefined,
  };
}

// Run before the page's scripts: the type of every action that reaches the store's reducers goes
// to `__VK_ACTIONS__`, through the hook the store offers its developer tools.
function trackActions() {
  type Store = { dispatch: (action: { type: string }) => unknown };
  type CreateStore = (...args: unknown[]) => Store;
  type Enhancer = (next: CreateStore) => CreateStore;
  const actions: string[] = [];
  (globalThis as Record<string, unknown>).__VK_ACTIONS__ = actions;
  const record: Enhancer =
    (next) =>
    (...args) => {
      const store = next(...args);
      return { ...store, dispatch: (action) => (actions.push(action.type), store.dispatch(action)) };
    };
  (globalThis as Record<string, unknown>).__REDUX_DEVTOOLS_EXTENSION_COMPOSE__ =
    () =>
    (...enhancers: Enhancer[]) =>
    (createStore: CreateStore) =>
      [...enhancers, record].reduceRight((inner, enhancer) => enhancer(inner), createStore);
}

const actionsSince = (page: Page): Promise<string[]> =>
  page.evaluate(() => (globalThis as unknown as { __VK_ACTIONS__: string[] }).__VK_ACTIONS__.splice(0));

// The renders since the last call: how many stood inside `allowed` (selectors), and where the
// others stood.
async function rendersSince(page: Page, allowed: string[]): Promise<{ inside: number; outside: string[] }> {
  // The scheduler's tasks run between messages of the page: two rounds let every update settle.
  for (let round = 0; round < 2; round++)
    await page.evaluate(
      () =>
        new Promise<void>((resolve) => {
          const channel = new MessageChannel();
          channel.port1.onmessage = () => resolve();
          channel.port2.postMessage(0);
        }),
    );
  return page.evaluate((selectors) => {
    const containers = selectors.map((selector) => document.querySelector(selector));
    // The element with its id and its own classes (not the style library's generated ones).
    const describe = ({ element, why }: Render) =>
      `${element ? element.tagName.toLowerCase() : 'no element'}${element?.id ? `#${element.id}` : ''}${[
        ...(element?.classList ?? []),
      ]
        .filter((name) => !name.startsWith('css-') && !name.startsWith('Mui'))
        .map((name) => `.${name}`)
        .join('')} (${why})`;
    type Render = { element: Element | null; why: string };
    const renders = (globalThis as unknown as { __VK_RENDERS__: Render[] }).__VK_RENDERS__.splice(0);
    const isInside = ({ element }: Render) => containers.some((container) => container?.contains(element));
    return { inside: renders.filter(isInside).length, outside: renders.filter((r) => !isInside(r)).map(describe) };
  }, allowed);
}

async function openFirstQuestion(): Promise<Page> {
  const { page } = await openApp(suite.browser, { answers: { check_update: { ok: null } } }, '/demo', {
    state: { device: PERMITTED },
    init: [
      [trackRenders, null],
      [trackActions, null],
    ],
  });
  await page.getByRole('button', { name: 'Go to first question' }).click();
  await page.locator('.answer-editor').waitFor();
  // The clock stands still: only what a test does renders.
  await pauseClock(page);
  return page;
}

// What the editor renders around its text, and its word counter.
const EDITOR_AND_COUNTER = ['div:has(> .answer-editor)', '.word-counter'];

describe('exam page renders', () => {
  it('renders only the word counter while the student types', async () => {
    const page = await openFirstQuestion();
    await page.locator('.answer-editor').click();
    await page.keyboard.type('Plants make sugar');
    await page.locator('.word-counter', { hasText: '3 words' }).waitFor();
    await rendersSince(page, []);

    // A letter that makes no new word renders nothing; the next word renders the counter alone.
    await page.keyboard.type('s');
    await page.locator('.answer-editor', { hasText: 'Plants make sugars' }).waitFor();
    expect(await rendersSince(page, [])).toEqual({ inside: 0, outside: [] });
    await page.keyboard.type(' and');
    await page.locator('.word-counter', { hasText: '4 words' }).waitFor();
    const renders = await rendersSince(page, EDITOR_AND_COUNTER);
    expect(renders.outside).toEqual([]);
    expect(renders.inside).toBeGreaterThan(0);
  });

  it('renders only the clocks and leaves the exam time in the store alone while it runs', async () => {
    const page = await openFirstQuestion();
    await rendersSince(page, []);
    await actionsSince(page);
    // Past a change of the minute the exam timer shows.
    await page.clock.runFor(65_000);
    await page.locator('#exam-timer', { hasText: '8m' }).waitFor();
    const renders = await rendersSince(page, ['#exam-timer', '[data-testid="clock"]']);
    expect(renders.outside).toEqual([]);
    expect(renders.inside).toBeGreaterThan(0);
    expect((await actionsSince(page)).filter((type) => type.startsWith('timer/'))).toEqual([]);
  });
});
