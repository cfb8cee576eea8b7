// Word counting and the answer's word limits. A word is a white-space-separated part that holds
// at least one letter of any script, so numbers alone do not count and å, ä, ö or Cyrillic do.

import { TEXTUAL_LIMIT } from './model';

const LETTER = /\p{L}/u;
const LETTER_OR_DIGIT = /[\p{L}\p{N}]/u;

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

export type KeyAtLimit = 'allowed' | 'refused' | 'separator';

// What becomes of a key once the count has reached the hard limit, so that a refused key never
// changes what the keys after it mean. A key that separates words (Space, Enter, Tab) adds none
// where it ends a word: it goes on to the answer's guard, which refuses it only where it would
// split a word in two. A printable key goes through only where it extends a word the caret stands
// in, and not in the place where the key before it was refused (`afterRefusal`), whose word it
// would join. Alt combinations are refused.
export function keyAtLimit(press: KeyPress, before: string, after: string, afterRefusal: boolean): KeyAtLimit {
  if (press.altKey) return 'refused';
  if (press.key === ' ' || press.key === 'Enter' || press.key === 'Tab') return 'separator';
  if (press.ctrlKey || press.metaKey || press.key.length !== 1) return 'allowed';
  return !afterRefusal && (LETTER_OR_DIGIT.test(before) || LETTER_OR_DIGIT.test(after)) ? 'allowed' : 'refused';
}

// The plain text that a change past the hard limit leaves: the first `limitValue` parts.
export const truncateToLimit = (text: string, limitValue: number): string =>
  splitParts(text).slice(0, limitValue).join(' ');
