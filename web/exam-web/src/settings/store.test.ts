import { beforeEach, describe, expect, it } from 'vitest';
import { freshFake } from '../../tests/fake';
import { FAKE_SETTINGS_SECRET, type FakeNative } from '../../tests/fake-bridge';
import { seal, storeKey, unseal } from './sealing';
import {
  SETTINGS,
  forgetSettingsSession,
  inspectSetting,
  readSetting,
  removeSetting,
  updateSetting,
  writeSetting,
} from './store';

const REGION = storeKey(SETTINGS.REGION);

describe('settings store', () => {
  let fake: FakeNative;
  beforeEach(() => {
    forgetSettingsSession();
    fake = freshFake();
  });

  it('writes sealed with the installation secret and reads back', async () => {
    await writeSetting(SETTINGS.REGION, 'US');
    expect(Object.keys(fake.settings)).toEqual([REGION]);
    expect(unseal(fake.settings[REGION] as string, FAKE_SETTINGS_SECRET)).toBe('US');
    await expect(readSetting(SETTINGS.REGION)).resolves.toBe('US');
    // The secret is asked once.
    expect(fake.calls.filter((call) => call.cmd === 'get_settings_secret')).toHaveLength(1);
    await removeSetting(SETTINGS.REGION);
    expect(fake.settings).toEqual({});
    await expect(readSetting(SETTINGS.REGION)).resolves.toBe('');
  });

  it.each([
    ['sealed with another secret', seal('US', 'another secret')],
    ['not sealed', 'US'],
    ['not a text', 7],
  ])('reads an entry %s as empty and does not update over it', async (_, stored) => {
    fake.settings[REGION] = stored;
    await expect(readSetting(SETTINGS.REGION)).resolves.toBe('');
    expect((await inspectSetting(SETTINGS.REGION)).state).toBe('unreadable');
    await expect(updateSetting(SETTINGS.REGION, (current) => current + 'x')).rejects.toThrow(
      'The stored CURRENT_REGION cannot be read',
    );
    expect(fake.settings[REGION]).toBe(stored);
  });

  it('updates a missing or readable entry', async () => {
    await updateSetting(SETTINGS.EXAM_DATA, (current) => `${current}a`);
    await updateSetting(SETTINGS.EXAM_DATA, (current) => `${current}b`);
    await expect(readSetting(SETTINGS.EXAM_DATA)).resolves.toBe('ab');
  });

  it('reads empty and fails writes while the native side gives no secret', async () => {
    fake.answers.get_settings_secret = { err: 'Settings secret unavailable: disk full' };
    fake.settings[REGION] = seal('US', FAKE_SETTINGS_SECRET);
    await expect(readSetting(SETTINGS.REGION)).resolves.toBe('');
    await expect(writeSetting(SETTINGS.REGION, 'EU')).rejects.toBe('Settings secret unavailable: disk full');
    // Asked again once it can be had.
    fake.answers.get_settings_secret = { ok: FAKE_SETTINGS_SECRET };
    await expect(readSetting(SETTINGS.REGION)).resolves.toBe('US');
  });
});
