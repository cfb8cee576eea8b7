import { describe, expect, it } from 'vitest';
import { elementAboveId, webViewTop } from './placement';

describe('webViewTop', () => {
  it.each([
    // bottom, ratio, full screen, top
    [60, 1, true, 102],
    [60, 1, false, 130],
    [60, 2, true, 102],
    [60, 2, false, 130],
    [60, 1.5, true, 153],
    [60, 1.25, false, Math.round(102 * 1.25) + 28],
    [60.4, 1, true, 102],
    [60, 3, true, 102],
    [60, 2.5, true, 132],
    [60, 2.5, false, 160],
    [33.3, 2.25, true, Math.round(33.3 * 1.25 + 42)],
    [0, 1, false, 70],
  ])('bottom %d at ratio %d, full screen %s: %d', (bottom, ratio, fullScreen, top) => {
    expect(webViewTop(bottom, ratio, fullScreen)).toBe(top);
  });
});

describe('elementAboveId', () => {
  it.each([
    ['/login', 'info-bar'],
    ['/demo', 'demo-ribbon'],
    ['/exam', 'top-bar'],
    ['/usb', 'top-bar'],
    ['/', 'top-bar'],
    ['/proctoring-check', 'top-bar'],
  ])('%s measures #%s', (path, id) => expect(elementAboveId(path)).toBe(id));
});
