// Word counting and the answer's word limits. A word is a white-space-separated part that holds
// at least one letter of any script, so numbers alone do not count and å, ä, ö or Cyrillic do.

import { TEXTUAL_LIMIT } from './model';

const LETTER = /\p{L}/u;

export const splitParts = (text: string): string[] => text.split(/\s+/u).filter((part) => part !== '');

export const countWords = (text: string): number => splitParts(text).filter((part) => LETTER.test(part)).length;

export type LimitState = 'normal' | 'warning' | 'error';

// The counter's label: "12 words " without a limit, "12 of 40 words soft limit" with one.
export function limitLabel(count: number, limit: number, limitValue: number, t: (key: string) => string): string {
  const noun = count === 1 ? t('exam.editor.word') : t('exam.editor.words');
  if (limit === TEXTUAL_LIMIT.NONE) return `${count} ${noun} `;
  const of = limitValue !== 0 ? `${t('exam.editor.of')} ${limitValue} ` : '';
  const kind = limit === TEXTUAL_LIMIT.SOFT ? t('exam.editor.softLimit') : t('exam.editor.hardLimit');
  return `${count} ${of}${noun} ${kind}`;
}

export const isOverSoftLimit = (count: number, limit: number, limitValue: number): boolean =>
  limit === TEXTUAL_LIMIT.SOFT && count > limitValue;

export const enforcesHardLimit = (limit: number): boolean => limit === TEXTUAL_LIMIT.HARD;

export interface KeyPress {
  key: string;
  altKey: boolean;
  ctrlKey: boolean;
  metaKey: boolean;
}

// Whether a key is refused before it lands once the count has reached the hard limit: an Alt
// combination, and a printable key other than Space where the change before it was refused
// (`afterRefusal`), as it would join the word that change was to end or start. Every other key
// goes on to the answer's guard, which judges the text it leaves.
export function keyRefusedAtLimit(press: KeyPress, afterRefusal: boolean): boolean {
  if (press.altKey) return true;
  if (press.ctrlKey || press.metaKey || press.key.length !== 1 || press.key === ' ') return false;
  return afterRefusal;
}

// The plain text that a change past the hard limit leaves: the first `limitValue` parts.
export const truncateToLimit = (text: string, limitValue: number): string =>
  splitParts(text).slice(0, limitValue).join(' ');
