// One gap of a word-gap question: typing stores its phrase at once and logs it once typing has
// paused for 500 ms.

import { useEffect, useRef } from 'react';
import { isEmptyAnswer } from '../../exam/model';
import { logInfo } from '../../native/log';
import { useAppDispatch, useAppSelector, useAppStore } from '../../store';
import { gapTyped } from '../../store/answers';
import { editableFieldFocused } from '../../store/exam';
import { answeredSet } from '../../store/questions';

export const GAP_LOG_DELAY_MS = 500;

export function GapInput({ questionId, gapId, width }: { questionId: string; gapId: string; width: number }) {
  const dispatch = useAppDispatch();
  const store = useAppStore();
  const phrase = useAppSelector(
    (state) => state.answers.wordGap[questionId]?.gapEntries.find((entry) => entry.id === gapId)?.phrase ?? '',
  );
  const pendingLog = useRef<ReturnType<typeof setTimeout>>(undefined);
  useEffect(() => () => clearTimeout(pendingLog.current), []);

  const change = (text: string) => {
    dispatch(gapTyped({ questionId, entry: { id: gapId, phrase: text } }));
    const answer = store.getState().answers.wordGap[questionId];
    dispatch(answeredSet({ type: 'wordGap', questionId, answered: !isEmptyAnswer('wordGap', answer) }));
    clearTimeout(pendingLog.current);
    pendingLog.current = setTimeout(
      () => void logInfo(`WordGapQuestion: ${questionId}. Answer changed to: (GapId: ${gapId}, Text: ${text}).`),
      GAP_LOG_DELAY_MS,
    );
  };
  // The gap writes in the font of the sentence it stands in, not the browser's own for fields.
  return (
    <input
      className="word-gap-input"
      data-gap-id={gapId}
      value={phrase}
      style={{ width, margin: '0 2px', font: 'inherit' }}
      onChange={(event) => change(event.target.value)}
      onFocus={() => dispatch(editableFieldFocused(true))}
      onBlur={() => dispatch(editableFieldFocused(false))}
    />
  );
}
