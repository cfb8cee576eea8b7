// The exams: the dashboard's list of the student's active exams, the one selected and its details,
// whether this client version may start it; and the exam being taken, its settings and the
// page-wide flags of the exam page.

import { createSlice, type PayloadAction } from '@reduxjs/toolkit';
import {
  getActiveExams,
  getExamDetails,
  searchExamDetails,
  type ActiveExamItem,
  type ExamDetails as BackendExamDetails,
  type ExamStart,
  type Id,
} from '../backend/calls';
import { logout } from './auth';

export type LoadStatus = 'IDLE' | 'LOADING' | 'SUCCESS' | 'FAIL';

export type ExamDetails = BackendExamDetails & { isDemoExam: boolean };
export type ExamDetailsSettings = Partial<ExamStart> & {
  spellcheckAllowed: boolean;
  textToSpeechAllowed: boolean;
  usbAudioAllowed: boolean;
  immersiveReaderAllowed: boolean;
  studentStartTime?: string;
};

// The duration setting of an exam without a time limit.
const DURATION_SETTING_OFF = 1;

// Whether the exam counts down its time and is handed in when it runs out.
export const hasTimer = (details: ExamDetails | null): boolean =>
  !!details && details.duration > 0 && details.durationSetting !== DURATION_SETTING_OFF;

// The demo exam's entry in the exam list.
export const DEMO_EXAM: ActiveExamItem = { examId: '0', studentId: '1', title: 'Demo Exam', courseTitle: 'Vornekal' };

export interface ExamState {
  // The exam start or online hand-in under way (LOADING) and how the last one ended.
  status: LoadStatus;
  activeExams: ActiveExamItem[];
  activeExamsStatus: LoadStatus;
  selectedActiveExamId: Id | null;
  examDetails: ExamDetails | null;
  examDetailStatus: LoadStatus;
  // The version check of the selected exam: deprecated for it, or the check failed.
  versionDeprecated: boolean;
  versionCheckFailed: boolean;
  examDetailsSettings: ExamDetailsSettings | null;
  isEditableFieldFocused: boolean;
  isOnlineHandInTriggered: boolean;
  // The exam taken has been handed in. That end is final: nothing of the exam (its clock, its
  // saving, a hand-in) starts again; only the opening of another exam leaves it.
  handedIn: boolean;
}

const initialState: ExamState = {
  status: 'IDLE',
  activeExams: [],
  activeExamsStatus: 'IDLE',
  selectedActiveExamId: null,
  examDetails: null,
  examDetailStatus: 'IDLE',
  versionDeprecated: false,
  versionCheckFailed: false,
  examDetailsSettings: null,
  isEditableFieldFocused: false,
  isOnlineHandInTriggered: false,
  handedIn: false,
};

export const examSlice = createSlice({
  name: 'exam',
  initialState,
  reducers: {
    examSelected: (state, { payload }: PayloadAction<Id>) => {
      state.selectedActiveExamId = payload;
    },
    demoExamLoaded: (state, { payload }: PayloadAction<ExamDetails | null>) => {
      state.selectedActiveExamId = DEMO_EXAM.examId;
      state.examDetails = payload;
      state.examDetailStatus = payload ? 'SUCCESS' : 'FAIL';
    },
    versionChecked: (state, { payload }: PayloadAction<{ deprecated: boolean; failed: boolean }>) => {
      state.versionDeprecated = payload.deprecated;
      state.versionCheckFailed = payload.failed;
    },
    examOpened: (state, { payload }: PayloadAction<{ details: ExamDetails; settings: ExamDetailsSettings }>) => {
      state.examDetails = payload.details;
      state.examDetailsSettings = payload.settings;
      state.isEditableFieldFocused = false;
      state.isOnlineHandInTriggered = false;
      state.handedIn = false;
    },
    editableFieldFocused: (state, action: PayloadAction<boolean>) => {
      state.isEditableFieldFocused = action.payload;
    },
    onlineHandInTriggered: (state) => {
      state.isOnlineHandInTriggered = true;
    },
    examHandedIn: (state) => {
      state.handedIn = true;
    },
    examStatusSet: (state, { payload }: PayloadAction<LoadStatus>) => {
      state.status = payload;
    },
    examDetailsSettingsUpdated: (state, { payload }: PayloadAction<Partial<ExamDetailsSettings>>) => {
      if (state.examDetailsSettings) Object.assign(state.examDetailsSettings, payload);
    },
    // The exam taken is over: the dashboard's list stays, and a hand-in stays final.
    examCleared: (state) => {
      state.status = 'IDLE';
      state.examDetails = null;
      state.examDetailStatus = 'IDLE';
      state.selectedActiveExamId = null;
      state.examDetailsSettings = null;
      state.isEditableFieldFocused = false;
      state.isOnlineHandInTriggered = false;
    },
  },
  // The exams belong to the session; a hand-in stays final.
  extraReducers: (builder) => {
    builder
      .addCase(logout, (state) => ({ ...initialState, handedIn: state.handedIn }))
      .addCase(getActiveExams.pending, (state) => {
        state.activeExamsStatus = 'LOADING';
        state.examDetails = null;
      })
      .addCase(getActiveExams.fulfilled, (state, { payload }) => {
        state.activeExamsStatus = 'SUCCESS';
        // An exam found by search stays in the list.
        const found = state.activeExams.filter((exam) => !payload.some((item) => item.examId === exam.examId));
        state.activeExams = [...payload, ...found.filter((exam) => exam.examId === state.selectedActiveExamId)];
      })
      .addCase(getActiveExams.rejected, (state) => {
        state.activeExamsStatus = 'FAIL';
      })
      .addCase(getExamDetails.pending, (state, { meta }) => {
        state.examDetailStatus = 'LOADING';
        state.selectedActiveExamId = String(meta.arg.examId);
      })
      .addCase(getExamDetails.fulfilled, (state, { payload, meta }) => {
        if (state.selectedActiveExamId !== String(meta.arg.examId)) return;
        state.examDetailStatus = payload ? 'SUCCESS' : 'FAIL';
        state.examDetails = payload && { ...payload, isDemoExam: false };
      })
      .addCase(getExamDetails.rejected, (state) => {
        state.examDetailStatus = 'FAIL';
        state.examDetails = null;
      })
      .addCase(searchExamDetails.pending, (state) => {
        state.examDetailStatus = 'LOADING';
      })
      .addCase(searchExamDetails.fulfilled, (state, { payload }) => {
        if (!payload) {
          state.examDetailStatus = 'FAIL';
          return;
        }
        state.examDetailStatus = 'SUCCESS';
        state.examDetails = { ...payload, isDemoExam: false };
        state.selectedActiveExamId = payload.examId;
        if (!state.activeExams.some((exam) => exam.examId === payload.examId))
          state.activeExams.push({
            examId: payload.examId,
            studentId: payload.studentId,
            title: payload.title,
            courseTitle: payload.courseTitle,
          });
      })
      .addCase(searchExamDetails.rejected, (state) => {
        state.examDetailStatus = 'FAIL';
      });
  },
});

export const {
  examSelected,
  demoExamLoaded,
  versionChecked,
  examOpened,
  editableFieldFocused,
  onlineHandInTriggered,
  examHandedIn,
  examStatusSet,
  examDetailsSettingsUpdated,
  examCleared,
} = examSlice.actions;
