// The exam start that follows a passed proctoring check: the online start of the start dialog.

import { startOnlineExam } from '../backend/calls';
import { startLockdown, stopLockdown } from '../native/lockdown';
import { logInfo } from '../native/log';
import type { AppDispatch, RootState } from '../store';
import { examOpened } from '../store/exam';

export async function startCheckedExam(dispatch: AppDispatch, getState: () => RootState): Promise<void> {
  const details = getState().exam.examDetails;
  if (!details) throw new Error('No exam is selected');
  const flags = { lockdown: !details.openBook, clipboard: details.allowExternalPaste };
  await startLockdown({ orgId: Number(details.orgId), studentId: Number(details.studentId), ...flags });
  const started = await dispatch(startOnlineExam({ examId: details.examId, studentId: details.studentId }));
  if (!startOnlineExam.fulfilled.match(started)) {
    await stopLockdown(flags).catch(() => undefined);
    throw new Error(started.payload?.message ?? started.error.message);
  }
  const settings = started.payload;
  dispatch(examOpened({ details: { ...details, studentStartTime: settings.confirmedStartTime }, settings }));
  void logInfo(`Exam ${details.examId} started online.`);
}
