// The exam page's tools in Chromium: text-to-speech over a fake of the browser's speech synthesis,
// the spell-check service through a stub of its global object, the USB audio bar playing a real
// MP3 file, and the exam settings dialog with keyboard layouts and the accessibility editor.

import { readFileSync } from 'node:fs';
import { describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import type { FakeBridgeConfig } from '../fake-bridge';
import type { SpellCheckInstance } from '../../src/screens/exam/accessibility/spellChecker';
import { browserSuite, loadedExamDetails, LOGGED_IN, openApp, PERMITTED, screenshot, type AppPage } from './harness';

const suite = browserSuite();

const NATIVE = { check_update: { ok: null } };
const KEYBOARD_REFUSED = 'Command plugin:keyboard-layout|get_keyboard_layouts not allowed by ACL';

interface FakeVoice {
  name: string;
  lang: string;
  voiceURI: string;
}
const voice = (name: string, lang: string): FakeVoice => ({ name, lang, voiceURI: `${name}:${lang}` });

interface FakeSpeech {
  voices: FakeVoice[];
  spoken: { text: string; lang: string; rate: number; voice: string | null }[];
  cancels: number;
  speaking: boolean;
  change(voices: FakeVoice[]): void;
}
interface FakeSpellInstance extends SpellCheckInstance {
  options: Record<string, unknown>;
  toggle(): void;
}
interface FakeSpell {
  instances: FakeSpellInstance[];
  calls: string[];
}
declare global {
  var __FAKE_SPEECH__: FakeSpeech;
  var __FAKE_SPELL__: FakeSpell;
}
const VOICES = [
  voice('Zarvox', 'en-US'),
  voice('Samantha', 'en-US'),
  voice('Daniel', 'en-GB'),
  voice('Samantha', 'en-US'),
  voice('Satu', 'fi-FI'),
  voice('eSpeak Finnish', 'fi-FI'),
];

// The browser's speech synthesis, replaced before the page loads: it records what it is asked to
// speak and can fail every utterance.
function fakeSpeech(config: { voices: FakeVoice[]; failSpeaking: boolean }) {
  const events = new EventTarget();
  const fake: FakeSpeech = {
    voices: config.voices,
    spoken: [],
    cancels: 0,
    speaking: false,
    change(voices: FakeVoice[]) {
      fake.voices = voices;
      events.dispatchEvent(new Event('voiceschanged'));
    },
  };
  const synthesis = {
    getVoices: () => fake.voices,
    speak(utterance: SpeechSynthesisUtterance) {
      fake.spoken.push({
        text: utterance.text,
        lang: utterance.lang,
        rate: utterance.rate,
        voice: utterance.voice?.voiceURI ?? null,
      });
      const failure = { error: 'synthesis-failed' } as SpeechSynthesisErrorEvent;
      if (config.failSpeaking) queueMicrotask(() => utterance.onerror?.call(utterance, failure));
      else fake.speaking = true;
    },
    cancel() {
      fake.cancels += 1;
      fake.speaking = false;
    },
    get speaking() {
      return fake.speaking;
    },
    addEventListener: (name: string, handler: EventListener) => events.addEventListener(name, handler),
    removeEventListener: (name: string, handler: EventListener) => events.removeEventListener(name, handler),
  };
  Object.defineProperty(window, 'speechSynthesis', { value: synthesis, configurable: true });
  Object.assign(globalThis, {
    SpeechSynthesisUtterance: class {
      lang = '';
      rate = 1;
      voice: unknown = null;
      onerror: unknown = null;
      constructor(public text: string) {}
    },
  });
  globalThis.__FAKE_SPEECH__ = fake;
}

// The spell-check service's global object: each editor's instance and its options are kept so
// that the test can act as the service.
function fakeSpellChecker() {
  const fake: FakeSpell = { instances: [], calls: [] };
  window.WEBSPELLCHECKER = {
    init(options) {
      let disabled = false;
      const instance: FakeSpellInstance = {
        options,
        enable: () => ((disabled = false), fake.calls.push('enable')),
        disable: () => ((disabled = true), fake.calls.push('disable')),
        isDisabled: () => disabled,
        destroy: () => fake.calls.push('destroy'),
        // The student's click on the service's own switch.
        toggle() {
          disabled = !disabled;
          (options.onToggle as (instance: FakeSpellInstance) => void)(instance);
        },
      };
      fake.instances.push(instance);
      return instance;
    },
  };
  globalThis.__FAKE_SPELL__ = fake;
}

interface Tools {
  native?: FakeBridgeConfig['answers'];
  failSpeaking?: boolean;
}

async function openDemo({ native = {}, failSpeaking = false }: Tools = {}): Promise<AppPage> {
  const app = await openApp(suite.browser, { answers: { ...NATIVE, ...native } }, '/demo', {
    state: { device: PERMITTED },
    init: [
      [fakeSpeech, { voices: VOICES, failSpeaking }],
      [fakeSpellChecker, undefined],
    ],
  });
  await app.page.getByRole('heading', { name: 'DEMO EXAM' }).waitFor();
  return app;
}

const spoken = (page: Page) => page.evaluate(() => globalThis.__FAKE_SPEECH__.spoken);

async function selectText(page: Page, selector: string) {
  await page.evaluate((target) => {
    const range = document.createRange();
    range.selectNodeContents(document.querySelector(target)!);
    getSelection()!.removeAllRanges();
    getSelection()!.addRange(range);
  }, selector);
}

const settingsButton = (page: Page) => page.getByRole('button', { name: 'Settings' });

describe('text-to-speech', () => {
  it('explains itself without a selection and reads the selection with the chosen voice', async () => {
    const app = await openDemo();
    const { page } = app;
    await page.keyboard.press('Alt+KeyA');
    const help = page.getByRole('dialog', { name: 'Text to Speech' });
    await help.getByText('Select text and click on the', { exact: false }).waitFor();
    await help.getByText('to listen/stop listening.', { exact: false }).waitFor();
    await screenshot(page, 'tts-help');
    await help.getByRole('button', { name: 'Ok' }).click();
    await help.waitFor({ state: 'detached' });

    await selectText(page, 'h1, h2, h3, h4, h5, h6');
    await page.getByRole('button', { name: 'Text to speech' }).click();
    await expect
      .poll(() => spoken(page))
      .toEqual([{ text: 'DEMO EXAM', lang: 'en', rate: 1, voice: 'Samantha:en-US' }]);
    // A second press stops the speech; a third reads again, and the first use is logged once.
    await page.getByRole('button', { name: 'Text to speech' }).click();
    await page.keyboard.press('Alt+KeyA');
    await expect.poll(async () => (await spoken(page)).length).toBe(2);
    const lines = await app.logLines();
    expect(lines.filter((line) => line === 'Info (F) - TTS enabled speak selection DEMO EXAM.')).toHaveLength(2);
    expect(lines.filter((line) => line === 'Info (F) - TTS accessed.')).toHaveLength(1);

    // The settings list the voices by language, without the excluded ones, each once, and
    // follow the system's changes.
    await settingsButton(page).click();
    await page.getByLabel('Voice').click();
    const listbox = page.getByRole('listbox');
    await expect
      .poll(() => listbox.locator('li').allTextContents())
      .toEqual(['English', 'Samantha (United States)', 'Daniel (United Kingdom)', 'Finnish', 'Satu (Finland)']);
    await screenshot(page, 'tts-voices');
    await page.evaluate(() =>
      globalThis.__FAKE_SPEECH__.change([{ name: 'Alva', lang: 'sv-SE', voiceURI: 'Alva:sv-SE' }]),
    );
    await expect.poll(() => listbox.locator('li').allTextContents()).toEqual(['Swedish', 'Alva (Sweden)']);
    await listbox.getByRole('option', { name: 'Alva (Sweden)' }).click();
    await app.waitForLog('Info (F) - TTS Settings voice changed to voice: Alva, language: sv-SE.');
    await page.getByRole('slider', { name: 'Speed' }).focus();
    await page.keyboard.press('ArrowRight');
    await app.waitForLog('Info (F) - TTS Settings speed changed to 1.1.');
    await page.keyboard.press('Escape');

    // The speech came to its end.
    await page.evaluate(() => (globalThis.__FAKE_SPEECH__.speaking = false));
    await selectText(page, 'h1, h2, h3, h4, h5, h6');
    await page.keyboard.press('Alt+KeyA');
    await expect
      .poll(async () => (await spoken(page)).at(-1))
      .toEqual({
        text: 'DEMO EXAM',
        lang: 'en',
        rate: 1.1,
        voice: 'Alva:sv-SE',
      });
    expect(app.pageErrors).toEqual([]);
  });

  it('reports a failure to speak and stays disabled', async () => {
    const app = await openDemo({ failSpeaking: true });
    const { page } = app;
    await selectText(page, 'h1, h2, h3, h4, h5, h6');
    await page.getByRole('button', { name: 'Text to speech' }).click();
    await page.getByText('Could not trigger Text-to-speech. Overlook your settings and try again.').waitFor();
    await app.waitForLog('Error (F) - Error setting TTS voice: synthesis-failed.');
    await page.getByRole('button', { name: 'Close' }).click();
    await expect(page.getByRole('button', { name: 'Text to speech' }).isDisabled()).resolves.toBe(true);
    await page.keyboard.press('Alt+KeyA');
    await settingsButton(page).click();
    await expect(page.getByRole('slider', { name: 'Speed' }).isDisabled()).resolves.toBe(true);
    expect(await spoken(page)).toHaveLength(1);
  });
});

describe('spell checking', () => {
  it('attaches the service to the answer editor and follows its switch, language and errors', async () => {
    const app = await openDemo();
    const { page } = app;
    await page.getByRole('button', { name: 'Go to first question' }).click();
    await page.locator('.answer-editor').waitFor();
    await page.getByRole('img', { name: 'Spell check' }).waitFor();
    const init = () =>
      page.evaluate(() => {
        const [instance] = globalThis.__FAKE_SPELL__.instances;
        if (!instance) return null;
        const { options } = instance;
        return {
          container: options.container === document.querySelector('.answer-editor')!.parentElement,
          lang: options.lang,
          badgeOffsetX: options.badgeOffsetX,
          badgeOffsetY: options.badgeOffsetY,
          servicePath: options.servicePath,
          actionItems: options.actionItems,
          calls: globalThis.__FAKE_SPELL__.calls,
        };
      });
    await expect.poll(init).toEqual({
      container: true,
      lang: 'en_US',
      badgeOffsetX: 50,
      badgeOffsetY: -24,
      servicePath: 'wscservice/api',
      actionItems: ['toggle', 'addWord'],
      calls: ['enable'],
    });
    const act = (script: string) =>
      page.evaluate((body) => new Function('instance', body)(globalThis.__FAKE_SPELL__.instances[0]), script);
    await act('instance.toggle()');
    await act('instance.toggle()');
    await act("instance.options.onCommitOptions({ lang: 'sv_SE' })");
    await app.waitForLog('Info (F) - Spellchecker language changed to: sv_SE.');
    const lines = await app.logLines();
    expect(lines.filter((line) => line.startsWith('Info (F) - Spellchecker'))).toEqual([
      'Info (F) - Spellchecker toggled off.',
      'Info (F) - Spellchecker toggled on.',
      'Info (F) - Spellchecker accessed.',
      'Info (F) - Spellchecker language changed to: sv_SE.',
    ]);
    await act("instance.options.onError('Service is not available')");
    await page.getByRole('dialog').getByText('Service is not available').waitFor();
    await page.getByRole('button', { name: 'Close' }).click();

    // The next editor starts with the chosen language.
    await page.getByRole('button', { name: 'Next question' }).click();
    await expect
      .poll(() => page.evaluate(() => globalThis.__FAKE_SPELL__.instances.at(-1)?.options.lang))
      .toBe('sv_SE');
    expect(app.pageErrors).toEqual([]);
  });
});

// MPEG-1 Layer III frames of silence, mono, 32 kbit/s at 32 kHz: each frame is 144 bytes (a header
// and empty side information) and lasts 36 ms.
function silentMp3(seconds: number): string {
  const frame = Buffer.alloc(144);
  frame.set([0xff, 0xfb, 0x18, 0xc0]);
  return Buffer.concat(Array.from({ length: Math.ceil(seconds / 0.036) }, () => frame)).toString('base64');
}

describe('USB audio', () => {
  it('plays the audio files of the drives', async () => {
    const mp3 = silentMp3(30);
    const app = await openDemo({
      native: {
        'plugin:io|read_to_base64': {
          ok: [
            ['lesson.mp3', mp3],
            ['broken.mp3', ''],
            ['second part.wav', mp3],
          ],
        },
      },
    });
    const { page } = app;
    await app.emit('available_disks', { 'disk-1': '/Volumes/TEACHER' });
    const bar = page.locator('#audio-bar');
    await bar.locator('#audio-name').getByText('lesson').waitFor();
    expect((await app.argsOf('plugin:io|read_to_base64')).at(-1)).toEqual({
      ids: ['disk-1'],
      pattern: '\\.(mp3|wav|wave)$',
    });
    const time = bar.locator('#audio-time');
    await expect.poll(() => time.textContent(), { timeout: 20_000 }).toMatch(/^0:00 \/ 0:(29|30)$/);
    await expect(bar.getByRole('slider', { name: 'Volume' }).getAttribute('aria-valuenow')).resolves.toBe('50');

    await bar.getByRole('button', { name: 'Play' }).click();
    await bar.getByRole('button', { name: 'Pause' }).click();
    await bar.getByRole('button', { name: 'Forward 10 seconds' }).click();
    await expect.poll(() => time.textContent()).toMatch(/^0:1[01] \//);
    await bar.getByRole('button', { name: 'Back 10 seconds' }).click();
    await bar.getByRole('button', { name: 'Back 10 seconds' }).click();
    await expect.poll(() => time.textContent()).toMatch(/^0:00 \//);
    await bar.getByRole('button', { name: 'Mute' }).click();
    await bar.getByRole('button', { name: 'Unmute' }).waitFor();
    await screenshot(page, 'usb-audio');

    // The empty file is left out; the next file is the second one, and the same drive reported
    // again keeps it.
    await bar.getByRole('button', { name: 'Next file' }).click();
    await bar.locator('#audio-name').getByText('second part').waitFor();
    await expect(bar.getByRole('button', { name: 'Next file' }).isDisabled()).resolves.toBe(true);
    const reads = (await app.argsOf('plugin:io|read_to_base64')).length;
    await app.emit('available_disks', { 'disk-2': '/Volumes/TEACHER' });
    await expect.poll(async () => (await app.argsOf('plugin:io|read_to_base64')).length).toBe(reads + 1);
    await bar.locator('#audio-name').getByText('second part').waitFor();

    const lines = await app.logLines();
    expect(lines.filter((line) => /Audio file|audio file/.test(line))).toEqual([
      'Info (F) - Started playing audio file lesson at time 0.',
      'Info (F) - Audio file accessed.',
      'Info (F) - Audio file lesson paused.',
      'Info (F) - Audio file second part selected.',
    ]);
    expect(app.pageErrors).toEqual([]);
  });
});

describe('exam settings', () => {
  it.each([
    ['refused', { err: KEYBOARD_REFUSED }, null],
    [
      'offered',
      {
        ok: [
          { id: 'com.apple.keylayout.US', active: false, description: 'U.S.' },
          { id: 'com.apple.keylayout.Finnish', active: true, description: 'Finnish' },
          { id: 'com.apple.keylayout.US', active: true, description: 'U.S. again' },
        ],
      },
      ['U.S.', 'Finnish'],
    ],
  ] as const)('shows the keyboard layouts when %s', async (_, layouts, shown) => {
    const app = await openDemo({ native: { 'plugin:keyboard-layout|get_keyboard_layouts': layouts } });
    const { page } = app;
    await settingsButton(page).click();
    const dialog = page.getByRole('dialog', { name: 'Settings' });
    await dialog
      .getByText(
        'To open accessibility settings, ask your instructor to insert a USB drive with the offline exam file into your computer.',
      )
      .waitFor();
    await app.waitForCommand('plugin:keyboard-layout|get_keyboard_layouts');
    if (shown === null) {
      await app.waitForLog(`Error (F) - Could not change the keyboard layout: ${KEYBOARD_REFUSED}`);
      await expect(dialog.getByLabel('Keyboard layout').count()).resolves.toBe(0);
      await screenshot(page, 'exam-settings');
      return;
    }
    await dialog.getByLabel('Keyboard layout').click();
    await expect.poll(() => page.getByRole('option').allTextContents()).toEqual(shown);
    await page.getByRole('option', { name: 'U.S.' }).click();
    await app.waitForLog('Info (F) - Keyboard language was changed to com.apple.keylayout.US.');
    expect(await app.argsOf('plugin:keyboard-layout|set_keyboard_layout')).toEqual([
      { layoutId: 'com.apple.keylayout.US' },
    ]);
  });

  const EXAM_FILE = readFileSync(new URL('../../../../testdata/exam-files/exam.qze.json', import.meta.url), 'utf8');
  const session = {
    ...LOGGED_IN,
    exam: {
      // The exam of the fixture file on the drive.
      examDetails: loadedExamDetails({ duration: 600, durationSetting: 2 }),
      examDetailsSettings: {
        spellcheckAllowed: false,
        textToSpeechAllowed: false,
        usbAudioAllowed: false,
        immersiveReaderAllowed: true,
      },
      isEditableFieldFocused: false,
      isOnlineHandInTriggered: false,
    },
  };

  it('becomes the accessibility editor when a drive with the exam file arrives', async () => {
    suite.backend.answer('GetQuestions', { order: [] } as never);
    suite.backend.answer('GetAnswers', {} as never);
    const app = await openApp(suite.browser, { answers: { ...NATIVE, 'plugin:io|read_to_qze': { ok: [] } } }, '/exam', {
      state: session,
      backend: suite.backend,
      init: [[fakeSpeech, { voices: VOICES, failSpeaking: false }]],
    });
    const { page } = app;
    await page.locator('#exam-information').waitFor();
    await page.locator('#exam-timer').waitFor();
    await expect(page.getByRole('button', { name: 'Text to speech' }).count()).resolves.toBe(0);
    await settingsButton(page).click();
    await page.getByRole('dialog', { name: 'Settings' }).waitFor();

    await page.evaluate(
      (file) => (globalThis.__VK_FAKE__.answers['plugin:io|read_to_qze'] = { ok: [['exam.qze', file]] }),
      EXAM_FILE,
    );
    await app.emit('available_disks', { 'disk-1': '/Volumes/TEACHER' });
    const editor = page.getByRole('dialog', { name: 'Accessibility settings' });
    await editor.waitFor();
    const box = (name: string) => editor.getByRole('checkbox', { name });
    await expect(box('Allow Immersive Reader*').isChecked()).resolves.toBe(true);
    await expect(box('Allow spell check').isChecked()).resolves.toBe(false);
    await editor.getByRole('button', { name: 'Select all', exact: true }).click();
    await expect(box('Modify time settings').isChecked()).resolves.toBe(true);
    await box('Allow audio playback from USB').uncheck();
    await editor.getByRole('radio', { name: 'Remove time limit' }).check();
    await screenshot(page, 'accessibility-editor');
    await editor.getByRole('button', { name: 'Save' }).click();
    await editor.waitFor({ state: 'detached' });

    // The exam now offers text-to-speech, no longer counts down, and the tools changed as saved.
    await page.getByRole('button', { name: 'Text to speech' }).waitFor();
    await page.locator('#exam-timer').waitFor({ state: 'detached' });
    await app.waitForLog('Info (F) - Accessibility settings was saved.');
    const lines = (await app.logLines()).filter((line) => line.startsWith('Info (F) - Accessibility setting'));
    expect(lines).toEqual([
      'Info (F) - Accessibility setting: spellcheckAllowed enabled.',
      'Info (F) - Accessibility setting: textToSpeechAllowed enabled.',
      'Info (F) - Accessibility setting: usbAudioAllowed enabled.',
      'Info (F) - Accessibility setting: usbAudioAllowed disabled.',
      'Info (F) - Accessibility settings was saved.',
    ]);

    // Opened again it starts in its normal form, even with the drive still there; when the drive
    // is taken out of an open editor, the editor says so.
    await settingsButton(page).click();
    const settings = page.getByRole('dialog', { name: 'Settings' });
    await settings.getByText('Shortcut keys Play/Pause').waitFor();
    await page.evaluate(() => (globalThis.__VK_FAKE__.answers['plugin:io|read_to_qze'] = { ok: [] }));
    await app.emit('available_disks', {});
    await page.evaluate(
      (file) => (globalThis.__VK_FAKE__.answers['plugin:io|read_to_qze'] = { ok: [['exam.qze', file]] }),
      EXAM_FILE,
    );
    await app.emit('available_disks', { 'disk-2': '/Volumes/TEACHER' });
    await editor.waitFor();
    await page.evaluate(() => (globalThis.__VK_FAKE__.answers['plugin:io|read_to_qze'] = { ok: [] }));
    await app.emit('available_disks', {});
    await editor.getByText('Could not find an offline exam file matching the active exam on the USB drive.').waitFor();
    await expect(editor.getByRole('button', { name: 'Save' }).count()).resolves.toBe(0);
    expect(app.pageErrors).toEqual([]);
  });
});
