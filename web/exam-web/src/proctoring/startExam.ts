// The exam start that follows a passed proctoring check: the start dialog's own online start,
// which logs its failure itself.

import { startExamOnline } from '../exam/start';
import type { AppDispatch, RootState } from '../store';

export async function startCheckedExam(dispatch: AppDispatch, getState: () => RootState): Promise<boolean> {
  return startExamOnline(dispatch, getState, getState().app.language);
}
