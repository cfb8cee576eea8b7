// The voices that text-to-speech offers: the system's voices without the novelty and low-quality
// ones, grouped by language and named by their language tag. The names are fixed tables, not the
// browser's display names, so that the list reads the same on every system.

// English names of the languages that voices are grouped by, by language code.
export const LANGUAGE_NAMES: Record<string, string> = {
  ar: 'Arabic',
  bg: 'Bulgarian',
  bn: 'Bangla',
  ca: 'Catalan',
  cs: 'Czech',
  da: 'Danish',
  de: 'German',
  el: 'Greek',
  en: 'English',
  es: 'Spanish',
  et: 'Estonian',
  fi: 'Finnish',
  fr: 'French',
  gu: 'Gujarati',
  he: 'Hebrew',
  hi: 'Hindi',
  hr: 'Croatian',
  hu: 'Hungarian',
  id: 'Indonesian',
  it: 'Italian',
  ja: 'Japanese',
  kn: 'Kannada',
  ko: 'Korean',
  lt: 'Lithuanian',
  lv: 'Latvian',
  ml: 'Malayalam',
  mr: 'Marathi',
  ms: 'Malay',
  nb: 'Norwegian Bokmål',
  nl: 'Dutch',
  no: 'Norwegian',
  pl: 'Polish',
  pt: 'Portuguese',
  ro: 'Romanian',
  ru: 'Russian',
  sk: 'Slovak',
  sl: 'Slovenian',
  sr: 'Serbian',
  sv: 'Swedish',
  ta: 'Tamil',
  te: 'Telugu',
  th: 'Thai',
  tr: 'Turkish',
  uk: 'Ukrainian',
  vi: 'Vietnamese',
  zh: 'Chinese',
};

// English display names of the language tags that voices carry.
export const TAG_DISPLAY_NAMES: Record<string, string> = {
  'ar-AE': 'Arabic (United Arab Emirates)',
  'ar-EG': 'Arabic (Egypt)',
  'ar-SA': 'Arabic (Saudi Arabia)',
  'bg-BG': 'Bulgarian (Bulgaria)',
  'bn-BD': 'Bangla (Bangladesh)',
  'bn-IN': 'Bangla (India)',
  'ca-ES': 'Catalan (Spain)',
  'cs-CZ': 'Czech (Czechia)',
  'da-DK': 'Danish (Denmark)',
  'de-AT': 'German (Austria)',
  'de-CH': 'German (Switzerland)',
  'de-DE': 'German (Germany)',
  'el-GR': 'Greek (Greece)',
  'en-AU': 'English (Australia)',
  'en-CA': 'English (Canada)',
  'en-GB': 'English (United Kingdom)',
  'en-HK': 'English (Hong Kong SAR China)',
  'en-IE': 'English (Ireland)',
  'en-IN': 'English (India)',
  'en-NG': 'English (Nigeria)',
  'en-NZ': 'English (New Zealand)',
  'en-PH': 'English (Philippines)',
  'en-SC': 'English (Seychelles)',
  'en-SG': 'English (Singapore)',
  'en-US': 'English (United States)',
  'en-ZA': 'English (South Africa)',
  'es-AR': 'Spanish (Argentina)',
  'es-CL': 'Spanish (Chile)',
  'es-CO': 'Spanish (Colombia)',
  'es-ES': 'Spanish (Spain)',
  'es-MX': 'Spanish (Mexico)',
  'es-US': 'Spanish (United States)',
  'et-EE': 'Estonian (Estonia)',
  'eu-ES': 'Basque (Spain)',
  'fa-IR': 'Persian (Iran)',
  'fi-FI': 'Finnish (Finland)',
  'fr-BE': 'French (Belgium)',
  'fr-CA': 'French (Canada)',
  'fr-CH': 'French (Switzerland)',
  'fr-FR': 'French (France)',
  'gl-ES': 'Galician (Spain)',
  'gu-IN': 'Gujarati (India)',
  'he-IL': 'Hebrew (Israel)',
  'hi-IN': 'Hindi (India)',
  'hr-HR': 'Croatian (Croatia)',
  'hu-HU': 'Hungarian (Hungary)',
  'id-ID': 'Indonesian (Indonesia)',
  'is-IS': 'Icelandic (Iceland)',
  'it-IT': 'Italian (Italy)',
  'ja-JP': 'Japanese (Japan)',
  'kn-IN': 'Kannada (India)',
  'ko-KR': 'Korean (South Korea)',
  'lt-LT': 'Lithuanian (Lithuania)',
  'lv-LV': 'Latvian (Latvia)',
  'ml-IN': 'Malayalam (India)',
  'mr-IN': 'Marathi (India)',
  'ms-MY': 'Malay (Malaysia)',
  'nb-NO': 'Norwegian Bokmål (Norway)',
  'nl-BE': 'Dutch (Belgium)',
  'nl-NL': 'Dutch (Netherlands)',
  'no-NO': 'Norwegian (Norway)',
  'pl-PL': 'Polish (Poland)',
  'pt-BR': 'Portuguese (Brazil)',
  'pt-PT': 'Portuguese (Portugal)',
  'ro-RO': 'Romanian (Romania)',
  'ru-RU': 'Russian (Russia)',
  'sk-SK': 'Slovak (Slovakia)',
  'sl-SI': 'Slovenian (Slovenia)',
  'sr-RS': 'Serbian (Serbia)',
  'sv-FI': 'Swedish (Finland)',
  'sv-SE': 'Swedish (Sweden)',
  'ta-IN': 'Tamil (India)',
  'ta-LK': 'Tamil (Sri Lanka)',
  'te-IN': 'Telugu (India)',
  'th-TH': 'Thai (Thailand)',
  'tr-TR': 'Turkish (Türkiye)',
  'uk-UA': 'Ukrainian (Ukraine)',
  'vi-VN': 'Vietnamese (Vietnam)',
  'zh-CN': 'Chinese (China)',
  'zh-HK': 'Chinese (Hong Kong SAR China)',
  'zh-TW': 'Chinese (Taiwan)',
  'yue-HK': 'Cantonese (Hong Kong SAR China)',
  'fil-PH': 'Filipino (Philippines)',
  'sq-AL': 'Albanian (Albania)',
  'sw-KE': 'Swahili (Kenya)',
  'ur-PK': 'Urdu (Pakistan)',
  'ka-GE': 'Georgian (Georgia)',
  'kk-KZ': 'Kazakh (Kazakhstan)',
  'mk-MK': 'Macedonian (North Macedonia)',
  'af-ZA': 'Afrikaans (South Africa)',
  'cy-GB': 'Welsh (United Kingdom)',
  'ga-IE': 'Irish (Ireland)',
  'pa-IN': 'Punjabi (India)',
  'si-LK': 'Sinhala (Sri Lanka)',
  'km-KH': 'Khmer (Cambodia)',
  'az-AZ': 'Azerbaijani (Azerbaijan)',
  'bs-BA': 'Bosnian (Bosnia & Herzegovina)',
  'lo-LA': 'Lao (Laos)',
  'mn-MN': 'Mongolian (Mongolia)',
  'my-MM': 'Burmese (Myanmar [Burma])',
  'ne-NP': 'Nepali (Nepal)',
};

// Voices that are jokes, effects or of too low a quality to read an exam aloud.
export const EXCLUDED_VOICES: ReadonlySet<string> = new Set([
  'Albert',
  'Bad News',
  'Bahh',
  'Bells',
  'Boing',
  'Bubbles',
  'Cellos',
  'Good News',
  'Jester',
  'Organ',
  'Superstar',
  'Trinoids',
  'Whisper',
  'Wobble',
  'Zarvox',
  'Eddy',
  'Flo',
  'Grandma',
  'Grandpa',
  'Jacques',
  'Reed',
  'Rocko',
  'Sandy',
  'Shelley',
  'Fred',
  'Junior',
  'Kathy',
  'Ralph',
  'eSpeak Arabic',
  'eSpeak Bulgarian',
  'eSpeak Bengali',
  'eSpeak Catalan',
  'eSpeak Chinese (Mandarin, latin as English)',
  'eSpeak Czech',
  'eSpeak Danish',
  'eSpeak German',
  'eSpeak Greek',
  'eSpeak Spanish (Spain)',
  'eSpeak Estonian',
  'eSpeak Finnish',
  'eSpeak Gujarati',
  'eSpeak Croatian',
  'eSpeak Hungarian',
  'eSpeak Indonesian',
  'eSpeak Italian',
  'eSpeak Kannada',
  'eSpeak Korean',
  'eSpeak Lithuanian',
  'eSpeak Latvian',
  'eSpeak Malayalm',
  'eSpeak Marathi',
  'eSpeak Malay',
  'eSpeak Norwegian Bokmål',
  'eSpeak Polish',
  'eSpeak Portuguese (Brazil)',
  'eSpeak Romanian',
  'eSpeak Russian',
  'eSpeak Slovak',
  'eSpeak Slovenian',
  'eSpeak Serbian',
  'eSpeak Swedish',
  'eSpeak Swahili',
  'eSpeak Tamil',
  'eSpeak Telugu',
  'eSpeak Turkish',
  'eSpeak Vietnamese (Northern)',
]);

// The voice chosen when none is, by UI language code.
const DEFAULT_VOICE_TAGS: Record<string, string> = { en: 'en-US', sv: 'sv-SE', fi: 'fi-FI' };
const FALLBACK_LANGUAGE = 'en';

// What the list needs of a system voice (a `SpeechSynthesisVoice` has these).
export interface VoiceInfo {
  voiceURI: string;
  name: string;
  lang: string;
}

export interface VoiceOption {
  id: string;
  label: string;
  name: string;
  lang: string;
}

export interface VoiceGroup {
  language: string;
  voices: VoiceOption[];
}

// The voice's name and the region part of its tag's display name: "Samantha (United States)".
export function voiceLabel(voice: VoiceInfo): string {
  const region = /\(.*\)/.exec(TAG_DISPLAY_NAMES[voice.lang] ?? '')?.[0] ?? '';
  return `${voice.name} ${region}`;
}

export function voiceLanguage(tag: string): string {
  const code = tag.split('-')[0];
  return LANGUAGE_NAMES[code] ?? LANGUAGE_NAMES[FALLBACK_LANGUAGE];
}

// The offered voices by language name (groups in alphabetical order, voices in the system's
// order), each shown text listed once.
export function voiceGroups(voices: readonly VoiceInfo[]): VoiceGroup[] {
  const seen = new Set<string>();
  const groups = new Map<string, VoiceOption[]>();
  for (const voice of voices) {
    if (EXCLUDED_VOICES.has(voice.name)) continue;
    const label = voiceLabel(voice);
    if (seen.has(label)) continue;
    seen.add(label);
    const language = voiceLanguage(voice.lang);
    const group = groups.get(language) ?? [];
    group.push({ id: voice.voiceURI, label, name: voice.name, lang: voice.lang });
    groups.set(language, group);
  }
  return [...groups.entries()]
    .sort(([a], [b]) => a.localeCompare(b, 'en'))
    .map(([language, options]) => ({ language, voices: options }));
}

// The first offered voice of the UI language's standard tag, or none.
export function defaultVoice(groups: readonly VoiceGroup[], uiLanguage: string): VoiceOption | null {
  const tag = DEFAULT_VOICE_TAGS[uiLanguage] ?? DEFAULT_VOICE_TAGS[FALLBACK_LANGUAGE];
  for (const group of groups) {
    const found = group.voices.find((voice) => voice.lang === tag);
    if (found) return found;
  }
  return null;
}
