// The hosted spell-check service, attached to each answer editor when the exam allows spell
// checking. Its script (loaded by the page) defines one global object; without it the editor runs
// without a spell checker.

import { useEffect } from 'react';
import { i18n, languageCode } from '../../../i18n';
import { errorMessage } from '../../../native/errors';
import { logInfo } from '../../../native/log';
import { useAppDispatch, useAppStore, type AppThunk, type RootState } from '../../../store';
import { modalErrorRaised } from '../../../store/errors';
import { examDetailsSettingsUpdated } from '../../../store/exam';
import { spellcheckLanguageSet } from '../../../store/examSettings';
import { spellcheckerToggled } from '../../../store/spellchecker';

// What the editor uses of the service's global object and of one of its instances.
export interface SpellCheckInstance {
  enable(): void;
  disable(): void;
  isDisabled(): boolean;
  destroy(): void;
}
export interface SpellCheckService {
  init(options: Record<string, unknown>): SpellCheckInstance;
}

// The service's script defines its global object; the page may configure it beforehand.
declare global {
  interface Window {
    WEBSPELLCHECKER?: SpellCheckService;
    WEBSPELLCHECKER_CONFIG?: Record<string, unknown>;
  }
}

const service = (): SpellCheckService | undefined => window.WEBSPELLCHECKER;
const pageConfiguration = (): Record<string, unknown> => window.WEBSPELLCHECKER_CONFIG ?? {};

// The spell-check language for each UI language, until the student picks one in the service.
const DEFAULT_LANGUAGES: Record<string, string> = { en: 'en_US', fi: 'fi_FI', sv: 'sv_SE' };

export const spellcheckLanguage = (state: RootState): string =>
  state.examSettings.currentSpellcheckLangCode ?? DEFAULT_LANGUAGES[languageCode(state.app.language)];

const failure = (error: unknown) =>
  modalErrorRaised({
    id: 'spellchecker',
    title: i18n.t('errors.title'),
    message: errorMessage(error),
    source: 'spellchecker',
  });

const toggled =
  (enabled: boolean): AppThunk =>
  (dispatch, getState) => {
    dispatch(spellcheckerToggled(enabled));
    void logInfo(enabled ? 'Spellchecker toggled on.' : 'Spellchecker toggled off.');
    if (enabled && !getState().exam.examDetailsSettings?.spellcheckAccessed) {
      dispatch(examDetailsSettingsUpdated({ spellcheckAccessed: true }));
      void logInfo('Spellchecker accessed.');
    }
  };

// Attaches the service to the editor's parent for as long as the editor lives.
export function useSpellChecker(editorElement: HTMLElement | undefined, allowed: boolean): void {
  const dispatch = useAppDispatch();
  const store = useAppStore();
  useEffect(() => {
    const spellchecker = service();
    const container = editorElement?.parentElement;
    if (!allowed || !spellchecker?.init || !container) return;
    const state = store.getState();
    let instance: SpellCheckInstance | undefined;
    try {
      instance = spellchecker.init({
        ...pageConfiguration(),
        container,
        badgeOffsetX: 50,
        badgeOffsetY: -24,
        lang: spellcheckLanguage(state),
        onToggle: (toggledInstance: SpellCheckInstance) => dispatch(toggled(!toggledInstance.isDisabled())),
        onCommitOptions: (options: { lang?: string }) => {
          if (!options?.lang) return;
          dispatch(spellcheckLanguageSet(options.lang));
          void logInfo(`Spellchecker language changed to: ${options.lang}.`);
        },
        onError: (error: unknown) => dispatch(failure(error)),
      });
      if (state.spellchecker.isEnabled) instance.enable();
      else instance.disable();
    } catch (error) {
      dispatch(failure(error));
    }
    return () => {
      try {
        instance?.destroy();
      } catch {
        // The editor is going away; a service that fails to let go of it changes nothing.
      }
    };
  }, [dispatch, store, editorElement, allowed]);
}
