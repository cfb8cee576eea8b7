// The local copy of the answers: one map in the persisted setting "EXAM_DATA" from
// "User-" + e-mail + "examId" + exam id to that exam's answers, remaining time and time of the
// last save. Every save is a read-modify-write of the whole map, so saves run one after another
// through one queue, and a map that could not be read is never written back over.

import { loadStore } from '../native/bridge';
import { emptyAnswerMaps, type AnswerMaps, type AnyAnswer, type OrderItem } from './model';

export const EXAM_DATA_KEY = 'EXAM_DATA';
export const LATEST_QUESTION_KEY = 'LATEST_QUESTION';
const SETTINGS_FILE = '.settings.dat';

// Entries not saved for this long are removed after an exam start.
export const LOCAL_COPY_LIFETIME_MS = 14 * 24 * 3600 * 1000;

// The persisted settings as the exam page needs them: `read` answers null for a missing key and
// fails when the value cannot be read; `write` fails when it cannot be stored. The encrypted
// settings store of the login screens is installed with `useSettingsStore`.
export interface SettingsStore {
  read(key: string): Promise<string | null>;
  write(key: string, value: string): Promise<void>;
}

// Until the encrypted store is installed: the shell's key-value store, values as texts.
const shellStore: SettingsStore = {
  async read(key) {
    const [value, exists] = await (await loadStore(SETTINGS_FILE)).get<string>(key);
    if (!exists || value === null) return null;
    if (typeof value !== 'string') throw new Error(`the stored ${key} is not a text`);
    return value;
  },
  async write(key, value) {
    const store = await loadStore(SETTINGS_FILE);
    await store.set(key, value);
    await store.save();
  },
};

let settings: SettingsStore = shellStore;

export function useSettingsStore(store: SettingsStore): void {
  settings = store;
}

export interface LocalExamEntry {
  answers: AnswerMaps;
  timeLeft: number | null;
  lastUpdated: string;
}
export type LocalExamData = Record<string, LocalExamEntry>;

export const localEntryKey = (email: string, examId: string): string => `User-${email}examId${examId}`;

async function readExamData(): Promise<LocalExamData> {
  const text = await settings.read(EXAM_DATA_KEY);
  if (text === null || text === '') return {};
  const data = JSON.parse(text);
  if (!data || typeof data !== 'object' || Array.isArray(data)) throw new Error('the stored exam data is not a map');
  return data as LocalExamData;
}

let queue: Promise<unknown> = Promise.resolve();

// Runs one read-modify-write of the map after every earlier one has ended.
function update(change: (data: LocalExamData) => LocalExamData | null): Promise<void> {
  const run = queue.then(async () => {
    const next = change(await readExamData());
    if (next) await settings.write(EXAM_DATA_KEY, JSON.stringify(next));
  });
  queue = run.catch(() => undefined);
  return run;
}

export interface LocalSave {
  email: string;
  examId: string;
  // The answer on screen, when a question is.
  answer?: { type: keyof AnswerMaps; questionId: string; value: AnyAnswer };
  timeLeft: number | null;
  now?: Date;
}

export function saveLocalCopy({ email, examId, answer, timeLeft, now = new Date() }: LocalSave): Promise<void> {
  const time = now.toISOString();
  return update((data) => {
    const key = localEntryKey(email, examId);
    const entry: LocalExamEntry = data[key] ?? { answers: emptyAnswerMaps(), timeLeft: null, lastUpdated: time };
    const answers = { ...emptyAnswerMaps(), ...entry.answers };
    if (answer) {
      const saved: Record<string, AnyAnswer> = { ...answers[answer.type] };
      saved[answer.questionId] = { ...answer.value, updatedAt: time };
      (answers as Record<keyof AnswerMaps, Record<string, AnyAnswer>>)[answer.type] = saved;
    }
    return { ...data, [key]: { answers, timeLeft, lastUpdated: time } };
  });
}

export async function readLocalCopy(email: string, examId: string): Promise<LocalExamEntry | undefined> {
  await queue;
  return (await readExamData())[localEntryKey(email, examId)];
}

export function removeOldLocalCopies(now = Date.now()): Promise<void> {
  return update((data) => {
    const kept = Object.entries(data).filter(
      ([, entry]) => !(now - Date.parse(entry.lastUpdated) > LOCAL_COPY_LIFETIME_MS),
    );
    return kept.length === Object.keys(data).length ? null : Object.fromEntries(kept);
  });
}

export async function storeLatestQuestion(item: OrderItem | null): Promise<void> {
  await settings.write(LATEST_QUESTION_KEY, JSON.stringify(item));
}

export async function readLatestQuestion(): Promise<OrderItem | null> {
  try {
    const text = await settings.read(LATEST_QUESTION_KEY);
    return text ? (JSON.parse(text) as OrderItem | null) : null;
  } catch {
    return null;
  }
}
