import { describe, expect, it } from 'vitest';
import {
  EXCLUDED_VOICES,
  LANGUAGE_NAMES,
  TAG_DISPLAY_NAMES,
  defaultVoice,
  voiceGroups,
  voiceLabel,
  voiceLanguage,
  type VoiceInfo,
} from './tts';

const voice = (name: string, lang: string, voiceURI = `${name}/${lang}`): VoiceInfo => ({ name, lang, voiceURI });

describe('text-to-speech voices', () => {
  it('holds tables of the stated sizes with stable English names', () => {
    expect(Object.keys(LANGUAGE_NAMES)).toHaveLength(46);
    expect(Object.keys(TAG_DISPLAY_NAMES).length).toBeGreaterThanOrEqual(100);
    expect(EXCLUDED_VOICES.size).toBe(66);
    expect(TAG_DISPLAY_NAMES['en-US']).toBe('English (United States)');
  });

  it.each([
    [voice('Samantha', 'en-US'), 'Samantha (United States)'],
    [voice('Satu', 'fi-FI'), 'Satu (Finland)'],
    [voice('Alva', 'sv-SE'), 'Alva (Sweden)'],
    [voice('Nora', 'nb-NO'), 'Nora (Norway)'],
    [voice('Sinji', 'zh-HK'), 'Sinji (Hong Kong SAR China)'],
    [voice('Nameless', ''), 'Nameless '],
    [voice('Odd', 'xx-YY'), 'Odd '],
    [voice('Plain', 'fi'), 'Plain '],
  ])('shows %o as %s', (system, shown) => expect(voiceLabel(system)).toBe(shown));

  it.each([
    ['en-GB', 'English'],
    ['fi-FI', 'Finnish'],
    ['sv', 'Swedish'],
    ['nb-NO', 'Norwegian Bokmål'],
    // Codes missing from the table join the English voices.
    ['xx-YY', 'English'],
    ['', 'English'],
    ['eu-ES', 'English'],
  ])('groups the tag %s under %s', (tag, language) => expect(voiceLanguage(tag)).toBe(language));

  it('leaves out excluded voices, lists each shown text once and groups by language', () => {
    const groups = voiceGroups([
      voice('Zarvox', 'en-US'),
      voice('Samantha', 'en-US', 'a'),
      voice('Satu', 'fi-FI'),
      voice('Samantha', 'en-US', 'b'),
      voice('Daniel', 'en-GB'),
      voice('eSpeak Finnish', 'fi-FI'),
      voice('Alva', 'sv-SE'),
      voice('Kyoko', 'ja-JP'),
      voice('Mystery', 'xx-YY'),
    ]);
    expect(groups.map((group) => [group.language, group.voices.map((option) => option.label)])).toEqual([
      ['English', ['Samantha (United States)', 'Daniel (United Kingdom)', 'Mystery ']],
      ['Finnish', ['Satu (Finland)']],
      ['Japanese', ['Kyoko (Japan)']],
      ['Swedish', ['Alva (Sweden)']],
    ]);
    expect(groups[0].voices[0].id).toBe('a');
  });

  const offered = voiceGroups([
    voice('Daniel', 'en-GB'),
    voice('Samantha', 'en-US'),
    voice('Alex', 'en-US'),
    voice('Satu', 'fi-FI'),
  ]);
  it.each([
    ['en', 'Samantha'],
    ['fi', 'Satu'],
    // No Swedish voice: none is chosen.
    ['sv', null],
    ['de', 'Samantha'],
  ])('chooses for the UI language %s the voice %s', (language, name) =>
    expect(defaultVoice(offered, language)?.name ?? null).toBe(name),
  );
});
