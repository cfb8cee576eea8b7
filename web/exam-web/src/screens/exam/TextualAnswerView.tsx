// The answer of a textual question: the editor over block 0, with the question's drawings as the
// other blocks. It selects nothing that a change of the text changes, so typing does not render it.

import { memo } from 'react';
import { shallowEqual } from 'react-redux';
import { BLOCK_TYPE, htmlText, type TextualAnswer } from '../../exam/model';
import { logInfo } from '../../native/log';
import { useAppDispatch, useAppSelector, useAppStore } from '../../store';
import { changesRemovedDrawings, drawingsPresent, textualChanged } from '../../store/answers';
import { editableFieldFocused } from '../../store/exam';
import { ImmersiveReaderButton } from '../../tools/ImmersiveReaderButton';
import { answeredSet } from '../../store/questions';
import { drawingOpened, isSplitScreen } from '../../store/ui';
import { RichTextEditor, type EditorChange } from './RichTextEditor';

// The drawings' SVG by block id.
const drawingsOf = (answer: TextualAnswer | undefined): Record<number, string> =>
  Object.fromEntries(
    (answer?.answerBlocks ?? [])
      .filter((block) => block.type === BLOCK_TYPE.SVG)
      .map((block) => [block.blockId, block.body]),
  );

export const TextualAnswerView = memo(function TextualAnswerView({ questionId }: { questionId: string }) {
  const dispatch = useAppDispatch();
  const store = useAppStore();
  const limit = useAppSelector((state) => state.questions.textual[questionId]?.limit);
  const limitValue = useAppSelector((state) => state.questions.textual[questionId]?.limitValue ?? 0);
  const hasBlocks = useAppSelector((state) => (state.answers.textual[questionId]?.answerBlocks.length ?? 0) > 0);
  const drawings = useAppSelector((state) => drawingsOf(state.answers.textual[questionId]), shallowEqual);
  const rightToLeft = useAppSelector((state) => state.exam.examDetails?.rightToLeft ?? false);
  const compact = useAppSelector((state) => isSplitScreen(state.ui));
  if (limit === undefined || !hasBlocks) return null;
  // The editor takes its text once, when it is made.
  const initialHtml =
    store.getState().answers.textual[questionId]?.answerBlocks.find((block) => block.blockId === 0)?.body ?? '';

  // Each step only when it changes the state: a dispatch makes every selector on the page look.
  const change = ({ html, wordCount, drawings: present }: EditorChange) => {
    const state = store.getState();
    const current = state.answers.textual[questionId];
    const block = current?.answerBlocks.find((candidate) => candidate.blockId === 0);
    const others = current?.answerBlocks.some((candidate) => candidate.blockId !== 0 && candidate.body !== '');
    const answered = htmlText(html) !== '' || !!others;
    if (state.questions.textual[questionId]?.questionBase.isAnswered !== answered)
      dispatch(answeredSet({ type: 'textual', questionId, answered }));
    if (html !== (block?.body ?? '')) {
      void logInfo(`TextualQuestion: ${questionId}. Answer changed to: ${html}.`);
      dispatch(textualChanged({ questionId, html, wordCount }));
    }
    if (changesRemovedDrawings(store.getState().answers, questionId, present))
      dispatch(drawingsPresent({ questionId, blockIds: present }));
  };
  const lastBlockId = () =>
    Math.max(0, ...(store.getState().answers.textual[questionId]?.answerBlocks ?? []).map((block) => block.blockId));
  return (
    <>
      <ImmersiveReaderButton target="answer" />
      <RichTextEditor
        questionId={questionId}
        initialHtml={initialHtml}
        limit={limit}
        limitValue={limitValue}
        rightToLeft={rightToLeft}
        compact={compact}
        drawings={drawings}
        onChange={change}
        onFocusChange={(focused) => dispatch(editableFieldFocused(focused))}
        onCreateDrawing={() =>
          dispatch(drawingOpened({ target: { questionId, blockId: lastBlockId() + 1, svg: null }, mode: 'FullScreen' }))
        }
        onEditDrawing={(blockId) =>
          dispatch(
            drawingOpened({ target: { questionId, blockId, svg: drawings[blockId] ?? null }, mode: 'SplitScreen' }),
          )
        }
      />
    </>
  );
});
