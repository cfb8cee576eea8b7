import { beforeEach, describe, expect, it } from 'vitest';
import { freshFake } from '../../tests/fake';
import { FAKE_SETTINGS_SECRET, type FakeNative } from '../../tests/fake-bridge';
import { seal, storeKey, unseal } from '../settings/sealing';
import { SETTINGS, forgetSettingsSession } from '../settings/store';
import {
  LOCAL_COPY_LIFETIME_MS,
  localEntryKey,
  readLocalCopy,
  removeOldLocalCopies,
  saveLocalCopy,
} from './localCopies';

const EXAM_DATA = storeKey(SETTINGS.EXAM_DATA);

let fake: FakeNative;
beforeEach(() => {
  forgetSettingsSession();
  fake = freshFake();
});

const storeExamData = (data: unknown, passphrase = FAKE_SETTINGS_SECRET) =>
  (fake.settings[EXAM_DATA] = seal(typeof data === 'string' ? data : JSON.stringify(data), passphrase));
const storedExamData = () => JSON.parse(unseal(fake.settings[EXAM_DATA] as string, FAKE_SETTINGS_SECRET)!);
const writes = () => fake.calls.filter((call) => call.cmd === 'plugin:store|set').length;

const single = (questionId: string, option: string) => ({
  type: 'singleChoice' as const,
  questionId,
  value: { questionId, selectedOption: option },
});

describe('local copies', () => {
  it('keeps every answer of saves started together', async () => {
    // One instant for all four, so the stamps compare equal however slowly the saves start.
    const now = new Date('2026-03-01T08:00:00.000Z');
    await Promise.all(
      ['1', '2', '3', '4'].map((id) =>
        saveLocalCopy({ email: 'a@b.c', examId: '9', answer: single(id, id), timeLeft: 60, now }),
      ),
    );
    const entry = await readLocalCopy('a@b.c', '9');
    expect(Object.keys(entry!.answers.singleChoice).sort()).toEqual(['1', '2', '3', '4']);
    expect(entry!.timeLeft).toBe(60);
    expect(entry!.answers.singleChoice['3'].updatedAt).toBe(entry!.lastUpdated);
  });

  it.each([
    ['sealed with another secret', (data: unknown) => storeExamData(data, 'another secret')],
    ['not a map', () => storeExamData('{not json')],
    ['not sealed', (data: unknown) => (fake.settings[EXAM_DATA] = JSON.stringify(data))],
  ])('never writes over a map that is %s', async (_, store) => {
    const data = { [localEntryKey('x@y.z', '1')]: { answers: {}, timeLeft: 5, lastUpdated: 'then' } };
    store(data);
    const unreadable = fake.settings[EXAM_DATA];
    await expect(
      saveLocalCopy({ email: 'a@b.c', examId: '9', answer: single('1', '2'), timeLeft: 1 }),
    ).rejects.toThrow();
    expect(fake.settings[EXAM_DATA]).toBe(unreadable);
    expect(writes()).toBe(0);
    // A later save goes through once the map reads again.
    storeExamData(data);
    await saveLocalCopy({ email: 'a@b.c', examId: '9', timeLeft: 1 });
    expect(Object.keys(storedExamData())).toHaveLength(2);
  });

  it('removes entries older than 14 days only', async () => {
    const now = Date.parse('2026-02-01T00:00:00Z');
    const entry = (age: number) => ({ answers: {}, timeLeft: null, lastUpdated: new Date(now - age).toISOString() });
    storeExamData({ old: entry(LOCAL_COPY_LIFETIME_MS + 1), edge: entry(LOCAL_COPY_LIFETIME_MS), new: entry(0) });
    await removeOldLocalCopies(now);
    expect(Object.keys(storedExamData()).sort()).toEqual(['edge', 'new']);
  });
});
