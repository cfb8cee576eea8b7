// The student's answers and, per question, whether the backend still lacks the latest change and
// which drawings the student removed.

import { createSlice, type PayloadAction } from '@reduxjs/toolkit';
import { logout } from './auth';
import { getAnswers } from '../backend/calls';
import {
  BLOCK_TYPE,
  drawingIconParagraph,
  emptyAnswerMaps,
  emptyHtmlBlock,
  type AnswerMaps,
  type GapEntry,
  type QuestionType,
  type TextualAnswer,
} from '../exam/model';
import { LOAD_STATUS, type LoadStatus } from './questions';

export interface AnswerMetaData {
  changed: boolean;
  // Counts the answer's changes, so that a save's reply clears `changed` only when nothing
  // changed after the version it sent.
  revision: number;
  // Drawing blocks the student removed, by block id.
  answersBlockDeletion: Record<number, boolean>;
}

export interface AnswersState extends AnswerMaps {
  status: LoadStatus;
  answersMetaData: Record<string, AnswerMetaData>;
}

const initialState: AnswersState = { status: LOAD_STATUS.IDLE, ...emptyAnswerMaps(), answersMetaData: {} };

const changed = (state: AnswersState, questionId: string) => {
  const meta = (state.answersMetaData[questionId] ??= { changed: true, revision: 0, answersBlockDeletion: {} });
  meta.changed = true;
  meta.revision += 1;
  return meta;
};

// The drawing blocks of `answer` whose icons are not among `present`.
function removedDrawings(answer: TextualAnswer, present: number[]): Record<number, boolean> {
  const kept = new Set(present);
  const removed: Record<number, boolean> = {};
  for (const block of answer.answerBlocks)
    if (block.type === BLOCK_TYPE.SVG && !kept.has(block.blockId)) removed[block.blockId] = true;
  return removed;
}

// Whether the editor holding the drawings `present` changes which of the answer's drawings count
// as removed.
export function changesRemovedDrawings(state: AnswersState, questionId: string, present: number[]): boolean {
  const answer = state.textual[questionId];
  if (!answer) return false;
  const before = JSON.stringify(state.answersMetaData[questionId]?.answersBlockDeletion ?? {});
  return before !== JSON.stringify(removedDrawings(answer, present));
}

export const answersSlice = createSlice({
  name: 'answers',
  initialState,
  reducers: {
    // Loaded answers all count as changed, so the next save sends each of them once.
    answersLoaded: (_, action: PayloadAction<AnswerMaps>) => {
      const answers = action.payload;
      for (const answer of Object.values(answers.textual))
        if (answer.answerBlocks.length === 0) answer.answerBlocks = [emptyHtmlBlock()];
      const answersMetaData: Record<string, AnswerMetaData> = {};
      for (const map of Object.values(answers))
        for (const id of Object.keys(map))
          answersMetaData[id] = { changed: true, revision: 0, answersBlockDeletion: {} };
      return { status: LOAD_STATUS.SUCCESS, ...answers, answersMetaData };
    },
    answersCleared: () => initialState,
    textualChanged: (state, action: PayloadAction<{ questionId: string; html: string; wordCount: number }>) => {
      const answer = state.textual[action.payload.questionId];
      if (!answer) return;
      const block = answer.answerBlocks.find((candidate) => candidate.blockId === 0);
      if (block) Object.assign(block, { body: action.payload.html, wordCount: action.payload.wordCount });
      else
        answer.answerBlocks.unshift({
          ...emptyHtmlBlock(),
          body: action.payload.html,
          wordCount: action.payload.wordCount,
        });
      changed(state, action.payload.questionId);
    },
    // A new drawing becomes the block after the last one; an edited one replaces its SVG.
    drawingSaved: (state, action: PayloadAction<{ questionId: string; blockId: number; svg: string }>) => {
      const { questionId, blockId, svg } = action.payload;
      const answer = state.textual[questionId];
      if (!answer) return;
      const block = answer.answerBlocks.find((candidate) => candidate.blockId === blockId);
      if (block) block.body = svg;
      else answer.answerBlocks.push({ blockId, type: BLOCK_TYPE.SVG, body: svg, wordCount: 0 });
      const meta = changed(state, questionId);
      delete meta.answersBlockDeletion[blockId];
    },
    // The icon of a new drawing saved while no editor of its question was on screen: it ends the
    // text.
    drawingIconAppended: (state, action: PayloadAction<{ questionId: string; blockId: number }>) => {
      const { questionId, blockId } = action.payload;
      const answer = state.textual[questionId];
      if (!answer) return;
      let block = answer.answerBlocks.find((candidate) => candidate.blockId === 0);
      if (!block) answer.answerBlocks.unshift((block = emptyHtmlBlock()));
      block.body += drawingIconParagraph(questionId, blockId);
      changed(state, questionId);
    },
    // The drawings whose icons the editor holds now; the others count as removed until the
    // question is left, so an undo brings them back.
    drawingsPresent: (state, action: PayloadAction<{ questionId: string; blockIds: number[] }>) => {
      const { questionId, blockIds } = action.payload;
      const answer = state.textual[questionId];
      if (answer && changesRemovedDrawings(state, questionId, blockIds))
        changed(state, questionId).answersBlockDeletion = removedDrawings(answer, blockIds);
    },
    deletedDrawingsRemoved: (state, action: PayloadAction<string>) => {
      const answer = state.textual[action.payload];
      const meta = state.answersMetaData[action.payload];
      if (!answer || !meta) return;
      const kept = answer.answerBlocks.filter((block) => !meta.answersBlockDeletion[block.blockId]);
      meta.answersBlockDeletion = {};
      if (kept.length === answer.answerBlocks.length) return;
      answer.answerBlocks = kept;
      // A save on its way may still carry the removed blocks.
      changed(state, action.payload);
    },
    singleChoiceChosen: (state, action: PayloadAction<{ questionId: string; optionId: string }>) => {
      const answer = state.singleChoice[action.payload.questionId];
      if (!answer) return;
      answer.selectedOption = action.payload.optionId;
      changed(state, action.payload.questionId);
    },
    multipleChoiceChosen: (state, action: PayloadAction<{ questionId: string; optionIds: string[] }>) => {
      const answer = state.multipleChoice[action.payload.questionId];
      if (!answer) return;
      answer.selectedOptions = action.payload.optionIds;
      changed(state, action.payload.questionId);
    },
    gapTyped: (state, action: PayloadAction<{ questionId: string; entry: GapEntry }>) => {
      const answer = state.wordGap[action.payload.questionId];
      if (!answer) return;
      const { entry } = action.payload;
      const existing = answer.gapEntries.find((candidate) => candidate.id === entry.id);
      if (existing) existing.phrase = entry.phrase;
      else answer.gapEntries.push(entry);
      changed(state, action.payload.questionId);
    },
    // The backend has the version of `revision`; a change made while it was on its way stays
    // marked, so that the next save sends it.
    savedRemotely: (state, action: PayloadAction<{ type: QuestionType; questionId: string; revision: number }>) => {
      const meta = state.answersMetaData[action.payload.questionId];
      if (meta && meta.revision === action.payload.revision) meta.changed = false;
    },
  },
  extraReducers: (builder) => {
    // The exam state belongs to the session.
    builder
      .addCase(logout, () => initialState)
      .addCase(getAnswers.pending, (state) => {
        state.status = LOAD_STATUS.LOADING;
      })
      .addCase(getAnswers.rejected, (state) => {
        state.status = LOAD_STATUS.FAIL;
      });
  },
});

export const {
  answersLoaded,
  answersCleared,
  textualChanged,
  drawingSaved,
  drawingIconAppended,
  drawingsPresent,
  deletedDrawingsRemoved,
  singleChoiceChosen,
  multipleChoiceChosen,
  gapTyped,
  savedRemotely,
} = answersSlice.actions;
