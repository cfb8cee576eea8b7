// The remote-proctoring service's browser SDK. Its script is loaded at run time from the
// proctoring server of the current region and defines the global class `Supervisor`; one instance
// at a time serves the whole application: the proctoring check creates it, the exam page keeps
// listening to it, and the hand-in stops it.

import type { Region } from '../backend/client';
import { errorMessage } from '../native/errors';
import { logInfo, logWarn } from '../native/log';

export interface SupervisorMetrics {
  // 0 while the right screen is shared, greater than 0 while it is not.
  s1: number;
}

export interface SupervisorChat {
  message: string;
  sender: string;
}

export interface Supervisor {
  init(options: { provider: 'jwt'; token: string }): unknown;
  start(): unknown;
  stop(): unknown;
  on(event: 'metrics', handler: (metrics: SupervisorMetrics) => void): void;
  on(event: 'chat', handler: (chat: SupervisorChat) => void): void;
  off(event: 'metrics'): void;
}

type SupervisorClass = new (options: { url: string }) => Supervisor;

// The proctoring servers: one per production region, one shared by Staging and Dev.
export const PROCTORING_SERVERS: Record<Region, string> = {
  EU: import.meta.env.VITE_PROCTORING_SERVER_EU,
  US: import.meta.env.VITE_PROCTORING_SERVER_US,
  Staging: import.meta.env.VITE_PROCTORING_SERVER_TEST,
  Dev: import.meta.env.VITE_PROCTORING_SERVER_TEST,
};

export const SDK_PATH = '/sdk/supervisor.js';

export const sdkAddress = (region: Region): string => `${PROCTORING_SERVERS[region].replace(/\/+$/, '')}${SDK_PATH}`;

const supervisorClass = (): SupervisorClass | undefined => (globalThis as { Supervisor?: SupervisorClass }).Supervisor;

// The script that was loaded last, by address; a failed load is forgotten so the next try loads again.
let loading: { address: string; done: Promise<SupervisorClass> } | null = null;

function loadScript(address: string): Promise<SupervisorClass> {
  return new Promise((resolve, reject) => {
    // The SDK runs inside the exam page: it is only ever taken from an https server.
    if (!address.startsWith('https://')) {
      reject(new Error(`Failed to load script: ${address}`));
      return;
    }
    const script = document.createElement('script');
    script.src = address;
    script.async = true;
    script.onload = () => {
      const found = supervisorClass();
      if (found) resolve(found);
      else reject(new Error('Supervisor class is still not available after loading script'));
    };
    script.onerror = () => {
      script.remove();
      reject(new Error(`Failed to load script: ${address}`));
    };
    document.head.appendChild(script);
  });
}

// The SDK of the region's proctoring server, loaded once per address.
export function loadSupervisorSdk(region: Region): Promise<SupervisorClass> {
  const address = sdkAddress(region);
  if (loading?.address !== address) {
    const done = loadScript(address);
    loading = { address, done };
    done.catch(() => {
      if (loading?.done === done) loading = null;
    });
  }
  return loading.done;
}

let current: Supervisor | null = null;

// A new session with the region's proctoring server; the one before it is stopped first. Chat
// messages are logged here, once per session, whichever page is shown.
export async function createSupervisor(region: Region): Promise<Supervisor> {
  const Sdk = await loadSupervisorSdk(region);
  await stopProctoring();
  const supervisor = new Sdk({ url: PROCTORING_SERVERS[region] });
  supervisor.on(
    'chat',
    ({ message, sender }) => void logInfo(`[Proctoring] Chat message: ${message} sent by ${sender}`),
  );
  current = supervisor;
  return supervisor;
}

// The session the proctoring check started, for the exam page.
export const currentSupervisor = (): Supervisor | null => current;

// Ends the proctoring session, if there is one (with `only`: if it is that one, so a check that
// was left late does not end a newer session); a failure of the SDK is logged, never thrown, so
// the hand-in and the way back to the dashboard go on.
export async function stopProctoring(only?: Supervisor): Promise<void> {
  const supervisor = current;
  if (!supervisor || (only && only !== supervisor)) return;
  current = null;
  try {
    await supervisor.stop();
  } catch (error) {
    void logWarn(`Could not stop the proctoring session: ${errorMessage(error)}.`);
  }
}
