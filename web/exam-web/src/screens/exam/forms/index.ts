// The dialogs of the exam's start, hand-in and end, by form name.

import { ExitAppForm, ExitWithRestartInstructionsForm, LockdownStopForm } from './EndForms';
import { AutoHandInExitAppForm, HandInForm, OfflineHandInForced, OfflineHandInInfo } from './HandInForms';
import { StartDemoExamForm, StartExamForm } from './StartForms';
import { OfflineStartExamEmailInput, StartUsbExamForm } from './UsbStartForms';

export const EXAM_FORMS: Record<string, () => React.ReactElement | null> = {
  startExamForm: StartExamForm,
  startDemoExamForm: StartDemoExamForm,
  startUsbExamForm: StartUsbExamForm,
  offlineStartExamEmailInput: OfflineStartExamEmailInput,
  handInForm: HandInForm,
  offlineHandInInfo: OfflineHandInInfo,
  offlineHandInForced: OfflineHandInForced,
  autoHandInExitAppForm: AutoHandInExitAppForm,
  lockdownStopForm: LockdownStopForm,
  exitAppForm: ExitAppForm,
  exitWithRestartInstructionsForm: ExitWithRestartInstructionsForm,
};
