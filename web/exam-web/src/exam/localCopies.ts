// The local copy of the answers: one map in the sealed setting "EXAM_DATA" from
// "User-" + e-mail + "examId" + exam id to that exam's answers, remaining time and time of the
// last save. Every save is a read-modify-write of the whole map, so saves run one after another
// through one queue, and a map that could not be read is never written back over.

import { SETTINGS, inspectSetting, readSetting, writeSetting } from '../settings/store';
import { emptyAnswerMaps, type AnswerMaps, type AnyAnswer, type OrderItem } from './model';

// Entries not saved for this long are removed after an exam start.
export const LOCAL_COPY_LIFETIME_MS = 14 * 24 * 3600 * 1000;

export interface LocalExamEntry {
  answers: AnswerMaps;
  timeLeft: number | null;
  lastUpdated: string;
}
export type LocalExamData = Record<string, LocalExamEntry>;

export const localEntryKey = (email: string, examId: string): string => `User-${email}examId${examId}`;

// Fails when the stored map exists but cannot be opened or read, so that it is not written over.
async function readExamData(): Promise<LocalExamData> {
  const stored = await inspectSetting(SETTINGS.EXAM_DATA);
  if (stored.state === 'unreadable') throw new Error(`The stored exam data cannot be read: ${stored.reason}`);
  if (stored.state === 'missing' || stored.value === '') return {};
  const data = JSON.parse(stored.value);
  if (!data || typeof data !== 'object' || Array.isArray(data)) throw new Error('the stored exam data is not a map');
  return data as LocalExamData;
}

let queue: Promise<unknown> = Promise.resolve();

// Runs one read-modify-write of the map after every earlier one has ended.
function update(change: (data: LocalExamData) => LocalExamData | null): Promise<void> {
  const run = queue.then(async () => {
    const next = change(await readExamData());
    if (next) await writeSetting(SETTINGS.EXAM_DATA, JSON.stringify(next));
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
  await writeSetting(SETTINGS.LATEST_QUESTION, JSON.stringify(item));
}

export async function readLatestQuestion(): Promise<OrderItem | null> {
  const text = await readSetting(SETTINGS.LATEST_QUESTION);
  try {
    return text ? (JSON.parse(text) as OrderItem | null) : null;
  } catch {
    return null;
  }
}
