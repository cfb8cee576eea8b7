// The time choice an exam file on a USB drive allows: remove the time limit, or extend the
// remaining time by a whole number of minutes from 1 to 9999.

import type { TimeSettings } from '../../../store/usb';

export const MAX_EXTENSION_MINUTES = 9999;

// The minutes of an extension as typed, or null when the text is not a whole number in range.
export function extensionMinutes(text: string | null): number | null {
  if (text === null || !/^\d{1,4}$/.test(text.trim())) return null;
  const minutes = Number(text.trim());
  return minutes >= 1 && minutes <= MAX_EXTENSION_MINUTES ? minutes : null;
}

export const isTimeChoiceMade = (choice: TimeSettings | null): boolean =>
  !!choice && (choice.removeTimer || extensionMinutes(choice.newTime) !== null);

// The remaining time after the choice, in whole seconds; null removes the timer.
export function timeAfterChoice(choice: TimeSettings, timeLeft: number | null): number | null {
  if (choice.removeTimer) return null;
  return (timeLeft ?? 0) + (extensionMinutes(choice.newTime) ?? 0) * 60;
}
