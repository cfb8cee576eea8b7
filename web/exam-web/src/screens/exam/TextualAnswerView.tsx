// The answer of a textual question: the editor over block 0, with the question's drawings as the
// other blocks.

import { useMemo } from 'react';
import { BLOCK_TYPE, htmlText } from '../../exam/model';
import { logInfo } from '../../native/log';
import { useAppDispatch, useAppSelector, useAppStore } from '../../store';
import { drawingsPresent, textualChanged } from '../../store/answers';
import { editableFieldFocused } from '../../store/exam';
import { ImmersiveReaderButton } from '../../tools/ImmersiveReaderButton';
import { answeredSet } from '../../store/questions';
import { drawingOpened, isSplitScreen } from '../../store/ui';
import { RichTextEditor, type EditorChange } from './RichTextEditor';

export function TextualAnswerView({ questionId }: { questionId: string }) {
  const dispatch = useAppDispatch();
  const store = useAppStore();
  const question = useAppSelector((state) => state.questions.textual[questionId]);
  const answer = useAppSelector((state) => state.answers.textual[questionId]);
  const rightToLeft = useAppSelector((state) => state.exam.examDetails?.rightToLeft ?? false);
  const compact = useAppSelector((state) => isSplitScreen(state.ui));
  const drawings = useMemo(
    () =>
      Object.fromEntries(
        (answer?.answerBlocks ?? [])
          .filter((block) => block.type === BLOCK_TYPE.SVG)
          .map((block) => [block.blockId, block.body]),
      ),
    [answer],
  );
  if (!question || !answer || answer.answerBlocks.length === 0) return null;
  const initialHtml = answer.answerBlocks.find((block) => block.blockId === 0)?.body ?? '';

  const change = ({ html, wordCount, drawings: present }: EditorChange) => {
    const current = store.getState().answers.textual[questionId];
    const block = current?.answerBlocks.find((candidate) => candidate.blockId === 0);
    const others = current?.answerBlocks.some((candidate) => candidate.blockId !== 0 && candidate.body !== '');
    dispatch(answeredSet({ type: 'textual', questionId, answered: htmlText(html) !== '' || !!others }));
    if (html !== (block?.body ?? '')) {
      void logInfo(`TextualQuestion: ${questionId}. Answer changed to: ${html}.`);
      dispatch(textualChanged({ questionId, html, wordCount }));
    }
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
        limit={question.limit}
        limitValue={question.limitValue}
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
}
