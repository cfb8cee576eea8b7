// The frontend's persisted settings: entries of the shell's key-value store file ".settings.dat",
// sealed with this installation's secret, which the native side creates on first use and gives
// only to the application's own page. Reading yields the empty text when the entry is missing or
// cannot be opened; an entry that cannot be opened is never replaced by a read-modify-write.

import { NATIVE_COMMANDS } from '../native/commands';
import { invoke, loadStore } from '../native/bridge';
import { failingAfter, LOCAL_STEP_LIMIT_MS } from '../native/timeLimit';

type KeyValueStore = Awaited<ReturnType<typeof loadStore>>;
import { seal, storeKey, unseal } from './sealing';

export const SETTINGS_FILE = '.settings.dat';

export const SETTINGS = {
  REGION: 'CURRENT_REGION',
  LANGUAGE: 'CURRENT_LANGUAGE',
  AUTH_TOKENS: 'AUTH_TOKENS',
  EXAM_DATA: 'EXAM_DATA',
  LATEST_QUESTION: 'LATEST_QUESTION',
} as const;
export type SettingName = (typeof SETTINGS)[keyof typeof SETTINGS];

// What is stored under a name.
export type StoredSetting =
  { state: 'missing' } | { state: 'present'; value: string } | { state: 'unreadable'; reason: string };

let secret: Promise<string> | null = null;
let store: Promise<KeyValueStore> | null = null;

// Both are asked once per run; a failure is asked again next time.
function once<T>(get: () => Promise<T>, keep: (value: Promise<T> | null) => void): Promise<T> {
  const asked = get();
  keep(asked);
  asked.catch(() => keep(null));
  return asked;
}

const settingsSecret = () =>
  secret ??
  once(
    () => invoke<string>(NATIVE_COMMANDS.SETTINGS.SECRET),
    (value) => (secret = value),
  );
const settingsStore = () =>
  store ??
  once(
    () => loadStore(SETTINGS_FILE),
    (value) => (store = value),
  );

// For tests: forget the secret and the store of an earlier fake native side.
export function forgetSettingsSession(): void {
  secret = null;
  store = null;
}

// One step on the store file: it fails when the native side has not answered within
// LOCAL_STEP_LIMIT_MS.
const storeStep = <T>(step: () => Promise<T>, what: string): Promise<T> =>
  failingAfter(step(), LOCAL_STEP_LIMIT_MS, `the settings store's ${what}`);

export async function inspectSetting(name: SettingName): Promise<StoredSetting> {
  try {
    return await storeStep(async () => {
      const [value, exists] = await (await settingsStore()).get<unknown>(storeKey(name));
      if (!exists) return { state: 'missing' };
      if (typeof value !== 'string') return { state: 'unreadable', reason: 'not a sealed text' };
      const text = unseal(value, await settingsSecret());
      return text === null ? { state: 'unreadable', reason: 'does not open' } : { state: 'present', value: text };
    }, 'read');
  } catch (error) {
    return { state: 'unreadable', reason: String(error) };
  }
}

// The stored text, or the empty text when it is missing or anything fails.
export async function readSetting(name: SettingName): Promise<string> {
  const stored = await inspectSetting(name);
  return stored.state === 'present' ? stored.value : '';
}

// Stores `value` under `name`; failures reach the caller.
export function writeSetting(name: SettingName, value: string): Promise<void> {
  return storeStep(async () => {
    const passphrase = await settingsSecret();
    await (await settingsStore()).set(storeKey(name), seal(value, passphrase));
  }, 'write');
}

// Replaces the stored text with `change(current)`, where a missing entry is the empty text. An
// entry that exists but cannot be opened is left as it is and the update fails.
export async function updateSetting(name: SettingName, change: (current: string) => string): Promise<void> {
  const stored = await inspectSetting(name);
  if (stored.state === 'unreadable') throw new Error(`The stored ${name} cannot be read: ${stored.reason}`);
  await writeSetting(name, change(stored.state === 'present' ? stored.value : ''));
}

// Removes the entry; failures are ignored.
export async function removeSetting(name: SettingName): Promise<void> {
  try {
    await storeStep(async () => (await settingsStore()).delete(storeKey(name)), 'removal');
  } catch {
    // Nothing stored is nothing to remove.
  }
}
