// What the root screen starts when it mounts: the update check, the macOS permission checks, the
// battery display, the deep links, the lockdown-error handling, the connection indicator and the
// disk monitor. Each part issues its own calls at once, without waiting for the others; within a
// part, a step that needs the previous answer waits for it.

import {
  NATIVE_COMMANDS,
  NATIVE_EVENTS,
  DEEP_LINK_EVENT,
  type AuthenticatedUpdateMeta,
  type AvailableDisks,
  type BatteryLevel,
  type DownloadEvent,
  type NetworkPing,
} from '../native/commands';
import { Channel, arch, getCurrentDeepLinks, invoke, listen, platform, type Unlisten } from '../native/bridge';
import { errorMessage } from '../native/errors';
import { lockdownErrorText } from '../native/lockdown';
import { logError } from '../native/log';
import { failingAfter, LOCAL_STEP_LIMIT_MS } from '../native/timeLimit';
import type { AppThunk } from '../store';
import { launchChecked, launchUrlsReceived } from '../store/app';
import { handleLaunchUrl } from './session';
import { accessibilityChecked, automationChecked, batteryReported, disksReported } from '../store/device';
import { pingReported } from '../store/connectivity';
import { modalErrorRaised } from '../store/errors';
import { lockdownErrorReported, type LockdownErrorKind } from '../store/lockdown';
import { stepReached, type UpdaterStep } from '../store/updater';

// The install's answer when the check found no update.
export const NO_PENDING_UPDATE = 'There is no pending update';

// Time between a finished install and the exit that lets the new version start.
export const EXIT_AFTER_INSTALL_MS = 3_000;
// The longest the update check keeps the overlay up; then it counts as failed and the run goes on.
export const UPDATE_CHECK_LIMIT_MS = 60_000;

// The update target's platform part, as the update feed names platforms.
const UPDATE_PLATFORM: Record<string, string> = { darwin: 'macos', windows: 'wix', linux: 'linux' };

export function updateTarget(): string {
  const name = platform() ?? '';
  return `${UPDATE_PLATFORM[name] ?? name}-${arch() ?? ''}`;
}

const DOWNLOAD_STEP: Record<DownloadEvent['event'], UpdaterStep> = {
  Started: 'checking',
  Progress: 'downloading',
  Finished: 'installing',
};

export const runUpdateCheck =
  (version: string): AppThunk<Promise<void>> =>
  async (dispatch) => {
    let update: AuthenticatedUpdateMeta | null;
    try {
      const check = invoke<AuthenticatedUpdateMeta | null>(NATIVE_COMMANDS.UPDATER.CHECK, {
        channel: 'vornekal',
        target: updateTarget(),
        currentVersion: version,
      });
      update = await failingAfter(check, UPDATE_CHECK_LIMIT_MS, NATIVE_COMMANDS.UPDATER.CHECK);
    } catch (error) {
      dispatch(stepReached('dismissed'));
      void logError(`Error on updater check for updates: ${errorMessage(error)}.`);
      return;
    }
    if (!update || update.updateMeta?.version === version) {
      dispatch(stepReached('dismissed'));
      return;
    }
    try {
      if (platform() === 'windows') {
        await invoke(NATIVE_COMMANDS.UPDATER.AUTOUPDATE);
        dispatch(stepReached('dismissed'));
        return;
      }
      const onEvent = new Channel<DownloadEvent>((message) => {
        const step = DOWNLOAD_STEP[message.event];
        if (step) dispatch(stepReached(step));
      });
      const installerPath = await invoke<string>(NATIVE_COMMANDS.UPDATER.DOWNLOAD, { update, onEvent });
      await invoke(NATIVE_COMMANDS.UPDATER.INSTALL, { onEvent, installerPath, update });
    } catch (error) {
      dispatch(stepReached('dismissed'));
      // A check answers the same record whether or not it found an update; only the install
      // tells, and its answer that there is none is the normal case.
      if (error !== NO_PENDING_UPDATE) void logError(`Error installing update: ${errorMessage(error)}.`);
      return;
    }
    dispatch(stepReached('installed'));
    setTimeout(() => {
      dispatch(stepReached('dismissed'));
      void exitApplication();
    }, EXIT_AFTER_INSTALL_MS);
  };

// Ends the run: the log writers are flushed and ended first (waited for LOCAL_STEP_LIMIT_MS at
// most), then the application exits. A failed flush is logged without waiting: the log is what
// may be stuck.
export async function exitApplication(): Promise<void> {
  await failingAfter(invoke(NATIVE_COMMANDS.LOGGER.DROP_GUARDS), LOCAL_STEP_LIMIT_MS, 'drop_guards').catch(
    (error: unknown) => void logError(`Error handling exit app: ${errorMessage(error)}.`),
  );
  await invoke(NATIVE_COMMANDS.UPDATER.EXIT).catch(() => undefined);
}

// The root screen's running subscriptions, ended when it is taken down.
class Subscriptions {
  private stops: Promise<Unlisten>[] = [];
  add(stop: Promise<Unlisten>): Promise<Unlisten> {
    this.stops.push(stop);
    return stop;
  }
  endAll() {
    for (const stop of this.stops) stop.then((unlisten) => unlisten()).catch(() => undefined);
    this.stops = [];
  }
}

const watchPermissions = (): AppThunk<Promise<void>> => async (dispatch) => {
  await listen<boolean>(NATIVE_EVENTS.CHECK_PERMISSION.ACCESSIBILITY, (trusted) =>
    dispatch(accessibilityChecked(Boolean(trusted))),
  );
  await listen<boolean>(NATIVE_EVENTS.CHECK_PERMISSION.AUTOMATION, (allowed) =>
    dispatch(automationChecked(Boolean(allowed))),
  );
};

const watchBattery = (): AppThunk<Promise<void>> => async (dispatch) => {
  try {
    if (!(await invoke<boolean>(NATIVE_COMMANDS.BATTERY.HAS_BATTERY))) return;
    await invoke(NATIVE_COMMANDS.BATTERY.START_BATTERY_MONITORING);
    await listen<BatteryLevel>(NATIVE_EVENTS.BATTERY.LEVEL, (level) => dispatch(batteryReported(level)));
  } catch (error) {
    void logError(`Error monitoring battery status: ${errorMessage(error)}.`);
  }
};

// Launches through a URL, one at a time: the launch the application started with, then each later
// one. The native side tells of a later launch with an event and sends no other until the page
// has taken the newest launch (`get_current`), which it does once the launch before is handled,
// so that a flood of launches costs a few passes instead of one each.
const watchDeepLinks =
  (subscriptions: Subscriptions): AppThunk<Promise<void>> =>
  async (dispatch) => {
    let busy = true;
    let told = false;
    // Handles `urls`, then the newest launch as long as one was told of meanwhile.
    const handleFrom = async (urls: string[] | null) => {
      for (;;) {
        for (const url of urls ?? [])
          await dispatch(handleLaunchUrl(url)).catch((error: unknown) =>
            logError(`Error handling a launch URL: ${errorMessage(error)}.`),
          );
        if (!told) break;
        told = false;
        try {
          urls = await getCurrentDeepLinks();
        } catch (error) {
          void logError(`Error getting a launch URL: ${errorMessage(error)}.`);
          break;
        }
        if (urls) dispatch(launchUrlsReceived(urls));
      }
      busy = false;
    };
    subscriptions.add(
      listen(DEEP_LINK_EVENT, () => {
        told = true;
        if (busy) return;
        busy = true;
        void handleFrom(null);
      }),
    );
    let urls: string[] | null = null;
    try {
      urls = await getCurrentDeepLinks();
      if (urls) dispatch(launchUrlsReceived(urls));
    } catch (error) {
      void logError(`Error getting initial URL: ${errorMessage(error)}.`);
    }
    dispatch(launchChecked());
    await handleFrom(urls);
  };

const watchLockdownErrors =
  (subscriptions: Subscriptions): AppThunk<Promise<void>> =>
  async (dispatch) => {
    const report = (kind: LockdownErrorKind) => (payload: unknown) =>
      dispatch(lockdownErrorReported({ kind, message: lockdownErrorText(payload) }));
    await subscriptions.add(listen(NATIVE_EVENTS.ERROR.CRITICAL, report('critical')));
    await subscriptions.add(listen(NATIVE_EVENTS.ERROR.ACTION_REQUIRED, report('actionRequired')));
    await subscriptions.add(listen(NATIVE_EVENTS.ERROR.ABORT, report('abort')));
  };

// A failed disk-monitor call: an error line and a modal error named after the command.
interface DiskFailure {
  line: string;
  command: string;
  title: string;
  source: string;
}

const reportDiskFailure =
  (failure: DiskFailure, error: unknown): AppThunk =>
  (dispatch) => {
    const message = errorMessage(error);
    void logError(`${failure.line}: ${message}.`);
    dispatch(modalErrorRaised({ id: failure.command, title: failure.title, message, source: failure.source }));
  };

const watchDisks = (): AppThunk<Promise<void>> => async (dispatch) => {
  try {
    await listen<AvailableDisks>(NATIVE_EVENTS.DISK.LISTEN, (disks) => dispatch(disksReported(disks)));
    await invoke(NATIVE_COMMANDS.IO.START_ENDPOINT_MONITORING);
  } catch (error) {
    dispatch(
      reportDiskFailure(
        {
          line: 'Error on start error monitoring',
          command: NATIVE_COMMANDS.IO.START_ENDPOINT_MONITORING,
          title: 'Error reading USB drive',
          source: 'usb/startEndpointMonitoring',
        },
        error,
      ),
    );
  }
};

const stopDisks = (): AppThunk<Promise<void>> => async (dispatch) => {
  try {
    await invoke(NATIVE_COMMANDS.IO.STOP_ENDPOINT_MONITORING);
  } catch (error) {
    dispatch(
      reportDiskFailure(
        {
          line: 'Error on end error monitoring',
          command: NATIVE_COMMANDS.IO.STOP_ENDPOINT_MONITORING,
          title: 'Error unmounting USB drive',
          source: 'usb/StopEndpointMonitoring',
        },
        error,
      ),
    );
  }
};

const reportUnexpected = (part: string) => (error: unknown) =>
  void logError(`${part} subscription failed: ${errorMessage(error)}.`);

// Starts every part; the returned function takes them down again.
export const startRootServices =
  (version: string): AppThunk<() => void> =>
  (dispatch) => {
    const subscriptions = new Subscriptions();
    void dispatch(runUpdateCheck(version));
    if (platform() === 'macos') dispatch(watchPermissions()).catch(reportUnexpected('Permission check'));
    void dispatch(watchBattery());
    void dispatch(watchDeepLinks(subscriptions));
    dispatch(watchLockdownErrors(subscriptions)).catch(reportUnexpected('Lockdown error'));
    subscriptions
      .add(listen<NetworkPing>(NATIVE_EVENTS.NETWORK.PING, (ping) => dispatch(pingReported(ping))))
      .catch(reportUnexpected('Connection'));
    void dispatch(watchDisks());
    return () => {
      subscriptions.endAll();
      void dispatch(stopDisks());
    };
  };
