import { afterEach, describe, expect, it } from 'vitest';
import {
  EXAM_DATA_KEY,
  LOCAL_COPY_LIFETIME_MS,
  localEntryKey,
  readLocalCopy,
  removeOldLocalCopies,
  saveLocalCopy,
  useSettingsStore,
  type SettingsStore,
} from './localCopies';

// A settings store in memory whose reads can fail and that answers after a turn of the loop.
function memoryStore(initial: Record<string, string> = {}) {
  const values = { ...initial };
  const store = {
    values,
    failReads: false,
    writes: 0,
    async read(key: string) {
      await new Promise((resolve) => setTimeout(resolve, 0));
      if (store.failReads) throw new Error('cannot decrypt');
      return values[key] ?? null;
    },
    async write(key: string, value: string) {
      await new Promise((resolve) => setTimeout(resolve, 0));
      store.writes += 1;
      values[key] = value;
    },
  } satisfies SettingsStore & Record<string, unknown>;
  return store;
}

const single = (questionId: string, option: string) => ({
  type: 'singleChoice' as const,
  questionId,
  value: { questionId, selectedOption: option },
});

afterEach(() => useSettingsStore(memoryStore()));

describe('local copies', () => {
  it('keeps every answer of saves started together', async () => {
    const store = memoryStore();
    useSettingsStore(store);
    await Promise.all(
      ['1', '2', '3', '4'].map((id) =>
        saveLocalCopy({ email: 'a@b.c', examId: '9', answer: single(id, id), timeLeft: 60 }),
      ),
    );
    const entry = await readLocalCopy('a@b.c', '9');
    expect(Object.keys(entry!.answers.singleChoice).sort()).toEqual(['1', '2', '3', '4']);
    expect(entry!.timeLeft).toBe(60);
    expect(entry!.answers.singleChoice['3'].updatedAt).toBe(entry!.lastUpdated);
  });

  it('never writes over a map it could not read', async () => {
    const stored = JSON.stringify({ [localEntryKey('x@y.z', '1')]: { answers: {}, timeLeft: 5, lastUpdated: 'then' } });
    const store = memoryStore({ [EXAM_DATA_KEY]: stored });
    useSettingsStore(store);
    store.failReads = true;
    await expect(saveLocalCopy({ email: 'a@b.c', examId: '9', answer: single('1', '2'), timeLeft: 1 })).rejects.toThrow(
      'cannot decrypt',
    );
    store.values[EXAM_DATA_KEY] = '{not json';
    store.failReads = false;
    await expect(saveLocalCopy({ email: 'a@b.c', examId: '9', timeLeft: 1 })).rejects.toThrow();
    expect(store.writes).toBe(0);
    // A later save goes through once the map reads again.
    store.values[EXAM_DATA_KEY] = stored;
    await saveLocalCopy({ email: 'a@b.c', examId: '9', timeLeft: 1 });
    expect(Object.keys(JSON.parse(store.values[EXAM_DATA_KEY]))).toHaveLength(2);
  });

  it('removes entries older than 14 days only', async () => {
    const now = Date.parse('2026-02-01T00:00:00Z');
    const entry = (age: number) => ({ answers: {}, timeLeft: null, lastUpdated: new Date(now - age).toISOString() });
    const store = memoryStore({
      [EXAM_DATA_KEY]: JSON.stringify({
        old: entry(LOCAL_COPY_LIFETIME_MS + 1),
        edge: entry(LOCAL_COPY_LIFETIME_MS),
        new: entry(0),
      }),
    });
    useSettingsStore(store);
    await removeOldLocalCopies(now);
    expect(Object.keys(JSON.parse(store.values[EXAM_DATA_KEY])).sort()).toEqual(['edge', 'new']);
  });
});
