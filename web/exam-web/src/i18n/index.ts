// UI texts in three languages; English is the initial language and the fallback for any key a
// translation lacks. English comes with the start page; the others load when first chosen.

import i18next from 'i18next';
import { initReactI18next } from 'react-i18next';
import en from './en.json';

// The language names the settings show, by code.
export const LANGUAGES = { English: 'en', Svenska: 'sv', Suomi: 'fi' } as const;
export type LanguageName = keyof typeof LANGUAGES;
export type LanguageCode = (typeof LANGUAGES)[LanguageName];

export const DEFAULT_LANGUAGE: LanguageName = 'English';

export function languageCode(name: string | undefined): LanguageCode {
  return LANGUAGES[name as LanguageName] ?? LANGUAGES[DEFAULT_LANGUAGE];
}

export const i18n = i18next.createInstance();

export function initI18n() {
  return i18n.use(initReactI18next).init({
    resources: { en: { translation: en } },
    lng: 'en',
    fallbackLng: 'en',
    interpolation: { escapeValue: false },
    returnNull: false,
  });
}

const translations: Record<Exclude<LanguageCode, 'en'>, () => Promise<{ default: typeof en }>> = {
  sv: () => import('./sv.json'),
  fi: () => import('./fi.json'),
};

// Shows the UI texts in `code`, once its translation has loaded.
export async function changeUiLanguage(code: LanguageCode): Promise<void> {
  if (code !== 'en' && !i18n.hasResourceBundle(code, 'translation'))
    i18n.addResourceBundle(code, 'translation', (await translations[code]()).default);
  await i18n.changeLanguage(code);
}
