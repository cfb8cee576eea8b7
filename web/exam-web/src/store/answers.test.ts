import { describe, expect, it } from 'vitest';
import { drawingBlockId } from '../screens/exam/drawingIcon';
import { drawingSvgId, emptyAnswerMaps } from '../exam/model';
import { logout } from './auth';
import {
  answersLoaded,
  answersSlice,
  deletedDrawingsRemoved,
  drawingSaved,
  drawingsPresent,
  savedRemotely,
} from './answers';

const reduce = answersSlice.reducer;

const loaded = () =>
  reduce(
    undefined,
    answersLoaded({
      ...emptyAnswerMaps(),
      textual: {
        '5': {
          questionId: '5',
          version: 3,
          answerBlocks: [
            { blockId: 0, type: 1, body: '<p>x</p>', wordCount: 1 },
            { blockId: 2, type: 3, body: '<svg/>', wordCount: 0 },
          ],
        },
        '6': { questionId: '6', version: 3, answerBlocks: [] },
      },
    }),
  );

describe('answers', () => {
  it('marks every loaded answer changed and gives a textual answer without blocks an empty one', () => {
    const state = loaded();
    expect(state.answersMetaData['5'].changed).toBe(true);
    expect(state.textual['6'].answerBlocks).toEqual([{ blockId: 0, type: 1, body: '', wordCount: 0 }]);
    expect(
      reduce(state, savedRemotely({ type: 'textual', questionId: '5', revision: 0 })).answersMetaData['5'].changed,
    ).toBe(false);
    expect(reduce(state, logout()).textual).toEqual({});
  });

  it('adds a drawing after the last block and names its icon by question and block', () => {
    const state = reduce(loaded(), drawingSaved({ questionId: '5', blockId: 3, svg: '<svg id="new"/>' }));
    expect(state.textual['5'].answerBlocks.map((block) => [block.blockId, block.type])).toEqual([
      [0, 1],
      [2, 3],
      [3, 3],
    ]);
    expect(drawingSvgId('5', 3)).toBe('svg5-3');
    expect(drawingBlockId('svg5-3', '5')).toBe(3);
    expect(drawingBlockId('svg55-3', '5')).toBeNull();
  });

  it('keeps a removed drawing until the question is left, so an undo brings it back', () => {
    let state = reduce(loaded(), savedRemotely({ type: 'textual', questionId: '5', revision: 0 }));
    state = reduce(state, drawingsPresent({ questionId: '5', blockIds: [] }));
    expect(state.answersMetaData['5']).toEqual({ changed: true, revision: 1, answersBlockDeletion: { 2: true } });
    const undone = reduce(state, drawingsPresent({ questionId: '5', blockIds: [2] }));
    expect(undone.answersMetaData['5'].answersBlockDeletion).toEqual({});
    state = reduce(state, deletedDrawingsRemoved('5'));
    expect(state.textual['5'].answerBlocks.map((block) => block.blockId)).toEqual([0]);
  });
});
