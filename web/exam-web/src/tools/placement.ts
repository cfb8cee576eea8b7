// Where the native child web view starts: below the web view's navigation bar, in device pixels
// from the top of the main window. The native side places the view; the page only measures.

// The height (CSS px) of the navigation bar that sits between the element above and the web view.
export const NAV_BAR_HEIGHT = 42;
// The window's title bar, which the native offset counts unless the window is in full screen.
export const TITLE_BAR_HEIGHT = 28;

// `bottom`: the bottom edge (CSS px) of the element above the web view; `ratio`: the device pixel
// ratio. The fractional part of the ratio scales the offset; whole ratios above 2 add the bar
// unscaled.
export function webViewTop(bottom: number, ratio: number, fullScreen: boolean): number {
  const scale = 1 + (ratio % 1);
  const top = ratio > 2 ? Math.round(bottom * scale + NAV_BAR_HEIGHT) : Math.round((bottom + NAV_BAR_HEIGHT) * scale);
  return fullScreen ? top : top + TITLE_BAR_HEIGHT;
}

// The element above the web view's navigation bar on each path: the information bar on the login
// page, the demo ribbon on the demo exam, the top bar everywhere else.
export const ELEMENT_ABOVE_ID = { login: 'info-bar', demo: 'demo-ribbon', other: 'top-bar' } as const;

export function elementAboveId(path: string): string {
  if (path === '/login') return ELEMENT_ABOVE_ID.login;
  if (path === '/demo') return ELEMENT_ABOVE_ID.demo;
  return ELEMENT_ABOVE_ID.other;
}
