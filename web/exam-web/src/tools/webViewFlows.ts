// The tracked web view: tools, online resources and fixed links open in a native child web view
// over the left pane (or the whole window), one at a time. Every command failure is logged and
// shown as "Online resource error"; a page that does not load is closed and reported.

import type { UnknownAction } from '@reduxjs/toolkit';
import { i18n } from '../i18n';
import { NATIVE_COMMANDS } from '../native/commands';
import { Channel, currentWindow, invoke } from '../native/bridge';
import { errorMessage } from '../native/errors';
import { addressForLog, logError, logInfo } from '../native/log';
import { failingAfter, LOCAL_STEP_LIMIT_MS, TimeoutError } from '../native/timeLimit';
import type { AppThunk } from '../store';
import { modalErrorRaised } from '../store/errors';
import { PRIMARY_VIEW, primaryScreenSet, type DisplayMode } from '../store/ui';
import {
  WEB_VIEW_TYPE,
  webViewForgotten,
  webViewModeSet,
  webViewStatusSet,
  webViewTracked,
  type LoadMessage,
  type WebViewProps,
} from '../store/trackedWebView';
import { elementAboveId, webViewTop } from './placement';
import { closeImmersiveReader } from './immersiveReader';
import type { NavigationRestriction } from '../exam/model';

// Where a failed command is reported: the id of its modal error, the source and the log line.
interface Failure {
  id: string;
  source: string;
  line: string;
}
const COMMAND_FAILURES = {
  open: { id: NATIVE_COMMANDS.WEBVIEW.OPEN, source: 'invoke/create_webview', line: 'Error creating webview: ' },
  hide: { id: NATIVE_COMMANDS.WEBVIEW.CLOSE, source: 'invoke/hide_webview', line: 'Error hiding webview: ' },
  close: { id: NATIVE_COMMANDS.WEBVIEW.CLOSE, source: 'invoke/close_webview', line: 'Error closing webview: ' },
  closeAll: {
    id: NATIVE_COMMANDS.WEBVIEW.CLOSE_ALL,
    source: 'invoke/close_all_webviews',
    line: 'Error closing all webviews: ',
  },
  mode: {
    id: NATIVE_COMMANDS.DISPLAY_MODE.UPDATE,
    source: 'invoke/update_display_mode',
    line: 'Error updating webview: ',
  },
  home: {
    id: NATIVE_COMMANDS.NAVIGATE.HOME,
    source: 'invoke/navigate_home',
    line: 'Error navigating to home in webview: ',
  },
  forward: {
    id: NATIVE_COMMANDS.NAVIGATE.FORWARD,
    source: 'invoke/navigate_forward',
    line: 'Error navigating forward in webview: ',
  },
  back: {
    id: NATIVE_COMMANDS.NAVIGATE.BACK,
    source: 'invoke/navigate_back',
    line: 'Error navigating back in webview: ',
  },
  refresh: {
    id: NATIVE_COMMANDS.ACTIONS.REFRESH,
    source: 'invoke/refresh',
    line: 'Error calling refresh in webview: ',
  },
} satisfies Record<string, Failure>;

const showError = (id: string, source: string, textKey: string) =>
  modalErrorRaised({ id, title: i18n.t('errors.title'), message: i18n.t(textKey), source });

// Runs one command; a failure (no answer within LOCAL_STEP_LIMIT_MS among them) is logged, shown
// through `report`, and answered false.
async function run(
  report: (action: UnknownAction) => unknown,
  failure: Failure,
  command: string,
  args: Record<string, unknown> = {},
): Promise<boolean> {
  try {
    await failingAfter(invoke(command, args), LOCAL_STEP_LIMIT_MS, command);
    return true;
  } catch (error) {
    void logError(`${failure.line}${errorMessage(error)}.`);
    report(showError(failure.id, failure.source, 'webView.onlineResourceError'));
    return false;
  }
}

// The offset of the web view below the navigation bar, from what the page shows now.
async function measureTop(): Promise<number> {
  const above = document.getElementById(elementAboveId(window.location.pathname));
  const bottom = above?.getBoundingClientRect().bottom ?? 0;
  let fullScreen = false;
  try {
    fullScreen = Boolean(await failingAfter(currentWindow().isFullscreen(), LOCAL_STEP_LIMIT_MS, 'is_fullscreen'));
  } catch {
    // Unknown: the window keeps its title bar.
  }
  return webViewTop(bottom, window.devicePixelRatio || 1, fullScreen);
}

export type WebViewRequest = Omit<WebViewProps, 'allowTextCopy'>;

// Each opening has its own channel; messages of an earlier one no longer count.
let opening = 0;

export const openWebView =
  (request: WebViewRequest): AppThunk<Promise<void>> =>
  async (dispatch, getState) => {
    void logInfo(`Webview: ${request.title}, url: ${addressForLog(request.url)} access attempted`);
    const tracked = getState().webView;
    if (tracked.props && tracked.status?.event !== 'Success') {
      await run(dispatch, COMMAND_FAILURES.close, NATIVE_COMMANDS.WEBVIEW.CLOSE, { label: tracked.props.id });
      await dispatch(forget());
    }

    // Load messages may arrive while the command still runs; an "Error" waits for it to answer.
    const current = ++opening;
    let opened: () => void = () => undefined;
    const answered = new Promise<void>((resolve) => (opened = resolve));
    const onEvent = new Channel<LoadMessage>((message) => {
      if (current !== opening) return;
      if (message.event === 'Error')
        void answered.then(() => {
          if (current === opening) void dispatch(failedToLoad(request.id));
        });
      else dispatch(webViewStatusSet(message));
    });
    dispatch(webViewStatusSet(null));
    const details = getState().exam.examDetails;
    const props: WebViewProps = { ...request, allowTextCopy: details ? details.allowExternalPaste : true };
    try {
      await failingAfter(
        invoke(NATIVE_COMMANDS.WEBVIEW.HIDE_ALL),
        LOCAL_STEP_LIMIT_MS,
        NATIVE_COMMANDS.WEBVIEW.HIDE_ALL,
      );
      const top = await measureTop();
      const open = invoke(NATIVE_COMMANDS.WEBVIEW.OPEN, {
        onEvent,
        payload: {
          label: props.id,
          url: props.url,
          displayMode: props.displayMode,
          navigationRestriction: props.navigationRestriction,
          top,
          allowTextCopy: props.allowTextCopy,
          allowContentDownload: false,
        },
      });
      await failingAfter(open, LOCAL_STEP_LIMIT_MS, NATIVE_COMMANDS.WEBVIEW.OPEN).catch((error: unknown) => {
        // An opening given up on is closed, so that a late one does not cover the page untracked.
        if (error instanceof TimeoutError)
          void invoke(NATIVE_COMMANDS.WEBVIEW.CLOSE, { label: props.id }).catch(() => undefined);
        throw error;
      });
    } catch (error) {
      opening += 1;
      void logError(`${COMMAND_FAILURES.open.line}${errorMessage(error)}.`);
      dispatch(showError(COMMAND_FAILURES.open.id, COMMAND_FAILURES.open.source, 'webView.onlineResourceError'));
      return;
    }
    dispatch(primaryScreenSet({ view: PRIMARY_VIEW.WEBVIEW, mode: props.displayMode }));
    dispatch(webViewTracked(props));
    opened();
    await dispatch(closeImmersiveReader());
  };

// A page that did not load: the web view is closed and the student told.
const failedToLoad =
  (label: string): AppThunk<Promise<void>> =>
  async (dispatch) => {
    await run(dispatch, COMMAND_FAILURES.close, NATIVE_COMMANDS.WEBVIEW.CLOSE, { label });
    dispatch(forget());
    dispatch(showError(NATIVE_COMMANDS.WEBVIEW.OPEN, 'invoke/create_webview', 'webView.failedToOpen'));
  };

// Forgets the tracked web view; its channel's later messages no longer count.
const forget = (): AppThunk<Promise<void>> => async (dispatch, getState) => {
  opening += 1;
  if (getState().ui.activeToolsScreens.primary?.view === PRIMARY_VIEW.WEBVIEW) dispatch(primaryScreenSet(null));
  dispatch(webViewForgotten());
};

// Closes the tracked web view: a loaded one is only hidden, so opening it again is quick.
export const closeWebView = (): AppThunk<Promise<void>> => async (dispatch, getState) => {
  const { props, status } = getState().webView;
  if (!props) return;
  if (status?.event === 'Success')
    await run(dispatch, COMMAND_FAILURES.hide, NATIVE_COMMANDS.WEBVIEW.HIDE, { label: props.id });
  else await run(dispatch, COMMAND_FAILURES.close, NATIVE_COMMANDS.WEBVIEW.CLOSE, { label: props.id });
  await dispatch(forget());
};

// Before the hand-in: every web view goes, the tracked one with them. A failure is shown only while
// a web view is on screen; the student sees nothing of the hidden ones, so then it is only logged.
export const closeAllWebViews = (): AppThunk<Promise<void>> => async (dispatch, getState) => {
  const report = getState().webView.props ? dispatch : () => undefined;
  if (await run(report, COMMAND_FAILURES.closeAll, NATIVE_COMMANDS.WEBVIEW.CLOSE_ALL)) await dispatch(forget());
};

export const changeWebViewMode =
  (displayMode: DisplayMode): AppThunk<Promise<void>> =>
  async (dispatch, getState) => {
    const { props } = getState().webView;
    if (!props) return;
    const label = props.id;
    if (!(await run(dispatch, COMMAND_FAILURES.mode, NATIVE_COMMANDS.DISPLAY_MODE.UPDATE, { label, displayMode })))
      return;
    dispatch(webViewModeSet(displayMode));
    dispatch(primaryScreenSet({ view: PRIMARY_VIEW.WEBVIEW, mode: displayMode }));
    void logInfo(`Webview mode changed to ${displayMode}`);
  };

export type Navigation = 'back' | 'forward' | 'home' | 'refresh';

export const navigateWebView =
  (where: Navigation): AppThunk<Promise<void>> =>
  async (dispatch, getState) => {
    const { props, status } = getState().webView;
    if (!props) return;
    const label = props.id;
    if (where === 'home')
      await run(dispatch, COMMAND_FAILURES.home, NATIVE_COMMANDS.NAVIGATE.HOME, { label, url: props.url });
    else if (where === 'back') await run(dispatch, COMMAND_FAILURES.back, NATIVE_COMMANDS.NAVIGATE.BACK, { label });
    else if (where === 'forward')
      await run(dispatch, COMMAND_FAILURES.forward, NATIVE_COMMANDS.NAVIGATE.FORWARD, { label });
    else if (status?.event === 'Success')
      await run(dispatch, COMMAND_FAILURES.refresh, NATIVE_COMMANDS.ACTIONS.REFRESH, { label });
  };

// A fixed link (help pages, the privacy policy, the password reset) over the whole window.
export const openLink = (id: string, title: string, url: string, navigationRestriction: NavigationRestriction) =>
  openWebView({
    id,
    url,
    title,
    displayMode: 'FullScreen',
    navigationRestriction,
    webViewType: WEB_VIEW_TYPE.EXTERNAL_LINK,
  });
