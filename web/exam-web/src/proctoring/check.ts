// The proctoring check before a remote-proctored exam: microphone and camera permission, then a
// proctoring session whose screen sharing is watched for a minute. The exam starts only when the
// session reported the right screen at least once and never a wrong one.

import { generateProctoringToken } from '../backend/calls';
import { languageCode } from '../i18n';
import { errorMessage } from '../native/errors';
import { logError, logInfo } from '../native/log';
import type { AppThunk } from '../store';
import { formOpened } from '../store/forms';
import { startExamOnline } from '../exam/start';
import { createSupervisor, stopProctoring, type Supervisor, type SupervisorMetrics } from './supervisor';

export type DeviceStatus = 'waiting' | 'checking' | 'granted' | 'denied';

export interface CheckView {
  microphone: DeviceStatus;
  camera: DeviceStatus;
  // The live camera picture, once the camera is granted.
  cameraStream: MediaStream | null;
  // The SDK could not be loaded: the page says so and offers only the way back.
  sdkFailed: boolean;
  screenSharing: boolean;
  // Percent.
  progress: number;
}

export const INITIAL_VIEW: CheckView = {
  microphone: 'waiting',
  camera: 'waiting',
  cameraStream: null,
  sdkFailed: false,
  screenSharing: false,
  progress: 0,
};

// Every metrics report moves the progress on by one step.
export const PROGRESS_STEP = 15;
export const nextProgress = (progress: number): number => Math.min(100, progress + PROGRESS_STEP);

// How long the screen sharing is watched after the session started.
export const SCREEN_SHARING_CHECK_MS = 60_000;

// What the check page gives the check: its view, and the way to the exam.
export interface CheckHooks {
  show(change: Partial<CheckView>): void;
  // The exam has started: its page takes over.
  passed(): void;
}

const DEVICES = {
  microphone: { name: 'Microphone', constraints: { audio: true } },
  camera: { name: 'Camera', constraints: { video: true } },
} as const;

// Asks for one device; the stream of a granted one is handed back.
async function requestDevice(device: keyof typeof DEVICES): Promise<MediaStream | null> {
  const { name, constraints } = DEVICES[device];
  void logInfo(`User attempted to access the ${device}.`);
  try {
    if (!navigator.mediaDevices) throw new Error('media devices are not available');
    const stream = await navigator.mediaDevices.getUserMedia(constraints);
    void logInfo(`${name} access granted.`);
    return stream;
  } catch {
    void logInfo(`${name} access denied.`);
    return null;
  }
}

const stopStream = (stream: MediaStream | null) => stream?.getTracks().forEach((track) => track.stop());

// Runs the check; the function it returns ends it when the page is left. Leaving stops listening
// to the session's metrics but keeps the session itself, which the exam page goes on watching.
export const runProctoringCheck =
  (hooks: CheckHooks): AppThunk<() => void> =>
  (dispatch, getState) => {
    let active = true;
    let finished = false;
    let sawRightScreen = false;
    let progress = 0;
    let timer: ReturnType<typeof setTimeout> | undefined;
    let camera: MediaStream | null = null;
    let session: Supervisor | null = null;
    const show = (change: Partial<CheckView>) => active && hooks.show(change);

    const stopWatching = () => {
      finished = true;
      clearTimeout(timer);
      session?.off('metrics');
    };

    const onMetrics = (metrics: SupervisorMetrics) => {
      if (!active || finished) return;
      progress = nextProgress(progress);
      show({ progress });
      if (metrics.s1 === 0) {
        sawRightScreen = true;
        void logInfo('Correct screen shared.');
      } else if (metrics.s1 > 0) {
        void logInfo('Incorrect screen shared.');
        stopWatching();
        dispatch(formOpened('proctoringScreenSharingError'));
      }
    };

    const onTimeUp = async () => {
      if (!active || finished) return;
      stopWatching();
      // The check passes only on evidence: a report of the right screen, not merely no wrong one.
      if (!sawRightScreen) {
        dispatch(formOpened('proctoringScreenSharingError'));
        return;
      }
      // The start dialog's own online start, which logs its failure itself.
      if (!(await dispatch(startExamOnline(getState().app.language)))) {
        await stopProctoring(session ?? undefined);
        return;
      }
      void logInfo('All checks passed starting the exam');
      show({ progress: 100 });
      if (active) hooks.passed();
    };

    const startSession = async () => {
      const { app, exam } = getState();
      let supervisor: Supervisor;
      try {
        supervisor = await createSupervisor(app.region);
      } catch (error) {
        void logError(`Could not initialize proctoring session: ${errorMessage(error)}`);
        show({ sdkFailed: true });
        return;
      }
      if (!active) return void stopProctoring(supervisor);
      try {
        const result = await dispatch(
          generateProctoringToken({
            examId: exam.examDetails?.examId ?? '0',
            studentId: exam.examDetails?.studentId ?? '0',
            language: languageCode(app.language),
          }),
        );
        if (!generateProctoringToken.fulfilled.match(result))
          throw new Error(result.payload?.message ?? result.error.message);
        if (!active) return void stopProctoring(supervisor);
        await supervisor.init({ provider: 'jwt', token: result.payload });
        show({ screenSharing: true });
        session = supervisor;
        supervisor.on('metrics', onMetrics);
        await supervisor.start();
        void logInfo('Proctoring session is initialized.');
        if (active && !finished) timer = setTimeout(() => void onTimeUp(), SCREEN_SHARING_CHECK_MS);
      } catch (error) {
        finished = true;
        void logError(`Could not initialize proctoring session: ${errorMessage(error)}`);
        await stopProctoring(supervisor);
        if (active) dispatch(formOpened('proctoringInitError'));
      }
    };

    void (async () => {
      show({ microphone: 'checking' });
      const microphone = await requestDevice('microphone');
      // Only the permission is needed of the microphone; the session opens its own.
      stopStream(microphone);
      show({ microphone: microphone ? 'granted' : 'denied', camera: 'checking' });
      if (!active) return;
      camera = await requestDevice('camera');
      if (!active) return stopStream(camera);
      show({ camera: camera ? 'granted' : 'denied', cameraStream: camera });
      if (microphone && camera) await startSession();
    })();

    return () => {
      active = false;
      stopWatching();
      stopStream(camera);
    };
  };
