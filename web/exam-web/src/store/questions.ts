// The exam's questions, the one on screen and the count of answered ones.

import { createSlice, type PayloadAction } from '@reduxjs/toolkit';
import { logout } from './auth';
import { getQuestions } from '../backend/calls';
import type { LoadedQuestions, OrderItem, QuestionMaps, QuestionType } from '../exam/model';

export const LOAD_STATUS = { IDLE: 0, LOADING: 1, SUCCESS: 2, FAIL: 3 } as const;
export type LoadStatus = (typeof LOAD_STATUS)[keyof typeof LOAD_STATUS];

export interface QuestionsState extends QuestionMaps {
  status: LoadStatus;
  // The question on screen; null for the exam information.
  currentItem: OrderItem | null;
  totalAnsweredQuestions: number;
  order: OrderItem[];
  // Question id to image id to base64 JPEG data; only exams from USB drives have them.
  questionImages: Record<string, Record<string, string>>;
}

const initialState: QuestionsState = {
  status: LOAD_STATUS.IDLE,
  currentItem: null,
  totalAnsweredQuestions: 0,
  order: [],
  textual: {},
  singleChoice: {},
  multipleChoice: {},
  wordGap: {},
  questionImages: {},
};

const countAnswered = (state: QuestionsState) =>
  state.order.filter((item) => state[item.questionType][item.questionId]?.questionBase.isAnswered).length;

export const questionsSlice = createSlice({
  name: 'questions',
  initialState,
  reducers: {
    questionsLoaded: (
      _,
      action: PayloadAction<LoadedQuestions & { questionImages?: QuestionsState['questionImages'] }>,
    ) => ({
      ...initialState,
      ...action.payload,
      questionImages: action.payload.questionImages ?? {},
      status: LOAD_STATUS.SUCCESS,
    }),
    questionsCleared: () => initialState,
    currentItemSet: (state, action: PayloadAction<OrderItem | null>) => {
      state.currentItem = action.payload;
    },
    bookmarkToggled: (state, action: PayloadAction<OrderItem>) => {
      const question = state[action.payload.questionType][action.payload.questionId];
      if (question) question.questionBase.isBookmarked = !question.questionBase.isBookmarked;
    },
    answeredSet: (state, action: PayloadAction<{ type: QuestionType; questionId: string; answered: boolean }>) => {
      const question = state[action.payload.type][action.payload.questionId];
      if (!question) return;
      question.questionBase.isAnswered = action.payload.answered;
      state.totalAnsweredQuestions = countAnswered(state);
    },
  },
  extraReducers: (builder) => {
    // The exam state belongs to the session.
    builder
      .addCase(logout, () => initialState)
      .addCase(getQuestions.pending, (state) => {
        state.status = LOAD_STATUS.LOADING;
      })
      .addCase(getQuestions.rejected, (state) => {
        state.status = LOAD_STATUS.FAIL;
      });
  },
});

export const { questionsLoaded, questionsCleared, currentItemSet, bookmarkToggled, answeredSet } =
  questionsSlice.actions;
