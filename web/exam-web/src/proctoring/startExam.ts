// The exam start that follows a passed proctoring check: the start dialog's own online start,
// which logs its failure itself.

import { startExamOnline } from '../exam/start';
import type { AppThunk } from '../store';

export const startCheckedExam = (): AppThunk<Promise<boolean>> => (dispatch, getState) =>
  dispatch(startExamOnline(getState().app.language));
