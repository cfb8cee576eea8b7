// The Immersive Reader: an outside reading service launched in a frame in the left pane with the
// content on screen, authorised by a token from the backend that is reused until it expires.

import { getImmersiveReaderToken } from '../backend/calls';
import { i18n, languageCode } from '../i18n';
import { logInfo } from '../native/log';
import type { AppThunk, RootState } from '../store';
import { immersiveReaderActiveSet } from '../store/accessibilityTools';
import { toActionError } from '../store/auth';
import { examDetailsSettingsUpdated } from '../store/exam';
import { PRIMARY_VIEW, primaryScreenSet } from '../store/ui';
import type { TextualAnswer } from '../exam/model';
import { answerContent, examInformationContent, questionContent, type ReaderContent } from './readerContent';
import { closeWebView } from './webViewFlows';
import { createAppAsyncThunk } from '../store/thunk';

// The service's address ("" for its own address of the subdomain) and the product's subdomain.
const READER_ADDRESS = import.meta.env.VITE_IMMERSIVE_READER_ADDRESS ?? '';
const READER_SUBDOMAIN = import.meta.env.VITE_IMMERSIVE_READER_SUBDOMAIN ?? '';
// The reader is asked to exit and given this long to go before its pane is taken away.
export const READER_EXIT_MS = 100;
// The pane the reader's frame goes into.
export const READER_PANE_ID = 'primary-pane';

let token: { value: string; expiresAt: number } | null = null;

// The service's client library, loaded with the first launch; it needs a page to run in.
const readerLibrary = () => import('@microsoft/immersive-reader-sdk');

async function readerToken(region: RootState['app']['region']): Promise<string> {
  if (token && Date.now() < token.expiresAt) return token.value;
  const fresh = await getImmersiveReaderToken(region);
  token = { value: fresh.accessToken, expiresAt: Date.now() + fresh.expiresIn * 1000 };
  return fresh.accessToken;
}

// What the reader is launched for: the exam information, the question on screen, or the
// student's answer to it.
export type ReaderTarget = 'examInformation' | 'question' | 'answer';

function contentFor(target: ReaderTarget, state: RootState): ReaderContent {
  const details = state.exam.examDetails;
  const item = state.questions.currentItem;
  const information = () => examInformationContent(details?.title ?? '', details?.descriptionHtml ?? '');
  if (target === 'examInformation' || !item) return information();
  const question = state.questions[item.questionType][item.questionId];
  if (!question) return information();
  if (target === 'question') return questionContent(question, i18n.t('immersiveReader.wordGap'));
  const answer = state.answers.textual[item.questionId] as TextualAnswer | undefined;
  return answerContent(question.questionBase.title, answer);
}

export const launchImmersiveReader = createAppAsyncThunk(
  'immersiveReader/launch',
  async (target: ReaderTarget, api) => {
    try {
      await api.dispatch(closeImmersiveReader());
      const state = api.getState();
      const content = contentFor(target, state);
      const accessToken = await readerToken(state.app.region);
      const { launchAsync } = await readerLibrary();
      await launchAsync(accessToken, READER_SUBDOMAIN, content, {
        parent: document.getElementById(READER_PANE_ID) ?? undefined,
        customDomain: READER_ADDRESS || undefined,
        uiLang: languageCode(state.app.language),
        onExit: () => void api.dispatch(readerExited()),
      });
    } catch (error) {
      return api.rejectWithValue(toActionError(error));
    }
    api.dispatch(immersiveReaderActiveSet(true));
    api.dispatch(primaryScreenSet({ view: PRIMARY_VIEW.IMMERSIVE_READER, mode: 'SplitScreen' }));
    void logInfo('Immersive Reader was launched.');
    if (api.getState().exam.examDetailsSettings?.immersiveReaderAccessed === false) {
      api.dispatch(examDetailsSettingsUpdated({ immersiveReaderAccessed: true }));
      void logInfo('Immersive Reader accessed.');
    }
  },
);

// The web view on screen gives way to the reader.
export const launchReaderInstead =
  (target: ReaderTarget): AppThunk<Promise<void>> =>
  async (dispatch) => {
    await dispatch(closeWebView());
    await dispatch(launchImmersiveReader(target));
  };

const readerGone = (): AppThunk<Promise<void>> => async (dispatch, getState) => {
  dispatch(immersiveReaderActiveSet(false));
  if (getState().ui.activeToolsScreens.primary?.view === PRIMARY_VIEW.IMMERSIVE_READER)
    dispatch(primaryScreenSet(null));
};

let closing: Promise<void> | null = null;

export const closeImmersiveReader = (): AppThunk<Promise<void>> => async (dispatch, getState) => {
  if (closing) return closing;
  if (!getState().accessibilityTools.isImmersiveReaderActive) return;
  closing = (async () => {
    (await readerLibrary()).close();
    await new Promise((resolve) => setTimeout(resolve, READER_EXIT_MS));
    await dispatch(readerGone());
  })().finally(() => (closing = null));
  return closing;
};

// The student left the reader through its own exit.
const readerExited = (): AppThunk<Promise<void>> => async (dispatch) => {
  if (!closing) await dispatch(readerGone());
};

export const readerModeChanged = (mode: 'FullScreen' | 'SplitScreen') =>
  primaryScreenSet({ view: PRIMARY_VIEW.IMMERSIVE_READER, mode });
