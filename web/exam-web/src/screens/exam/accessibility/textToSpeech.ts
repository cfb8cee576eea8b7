// The browser's speech synthesis as the exam page uses it: the voice list, read once and again
// only when the system reports changed voices, and reading the selected text aloud.

import { useSyncExternalStore } from 'react';
import { voiceGroups, type VoiceGroup } from '../../../exam/tts';
import { languageCode } from '../../../i18n';
import { errorMessage } from '../../../native/errors';
import { logError, logInfo } from '../../../native/log';
import type { AppThunk } from '../../../store';
import { modalErrorRaised } from '../../../store/errors';
import { examDetailsSettingsUpdated } from '../../../store/exam';
import { formOpened } from '../../../store/forms';
import { ttsFailed } from '../../../store/tts';
import { i18n } from '../../../i18n';

export interface VoiceList {
  groups: VoiceGroup[];
  voices: SpeechSynthesisVoice[];
  // Why the voices could not be read, if they could not.
  failure: unknown;
}

const NO_VOICES: VoiceList = { groups: [], voices: [], failure: null };
let current: VoiceList | null = null;
let watching = false;
const listeners = new Set<() => void>();

function readVoices(): VoiceList {
  try {
    const voices = window.speechSynthesis.getVoices();
    return { groups: voiceGroups(voices), voices, failure: null };
  } catch (failure) {
    return { ...NO_VOICES, failure: failure ?? new Error('speech synthesis failed') };
  }
}

function voicesChanged() {
  current = readVoices();
  for (const listener of listeners) listener();
}

function subscribe(listener: () => void): () => void {
  listeners.add(listener);
  if (!watching) {
    watching = true;
    window.speechSynthesis?.addEventListener?.('voiceschanged', voicesChanged);
  }
  return () => listeners.delete(listener);
}

const snapshot = (): VoiceList => (current ??= readVoices());

export const useVoiceList = (): VoiceList => useSyncExternalStore(subscribe, snapshot);

// Chosen voices go by URI; a voice the system no longer has is no voice.
const systemVoice = (id: string) => snapshot().voices.find((voice) => voice.voiceURI === id) ?? null;

const failed =
  (id: string, line: string, text: string, error: unknown): AppThunk =>
  (dispatch) => {
    dispatch(ttsFailed());
    void logError(`${line}${errorMessage(error)}.`);
    dispatch(modalErrorRaised({ id, title: i18n.t('errors.title'), message: i18n.t(text), source: id }));
  };

export const voicesFailed = (error: unknown): AppThunk =>
  failed('tts/initialize', 'Error initializing TTS: ', 'tts.initError', error);

// Speaks the selected text, or stops the speech in progress; without a selection or a voice it
// explains how.
export const toggleSpeech = (): AppThunk => (dispatch, getState) => {
  const state = getState();
  const synthesis = window.speechSynthesis;
  if (synthesis.speaking) {
    synthesis.cancel();
    return;
  }
  const text = window.getSelection()?.toString() ?? '';
  const { voice, rate } = state.tts;
  if (!text.trim() || !voice) {
    dispatch(formOpened('textToSpeech'));
    return;
  }
  const fail = (error: unknown) => dispatch(failed('tts/speak', 'Error setting TTS voice: ', 'tts.speakError', error));
  try {
    const utterance = new SpeechSynthesisUtterance(text);
    utterance.lang = languageCode(state.app.language);
    utterance.rate = rate;
    utterance.voice = systemVoice(voice.id);
    // A cancelled utterance reports an error too; only real failures count.
    utterance.onerror = (event) => {
      if (event.error !== 'interrupted' && event.error !== 'canceled') fail(event.error);
    };
    synthesis.cancel();
    synthesis.speak(utterance);
  } catch (error) {
    fail(error);
    return;
  }
  void logInfo(`TTS enabled speak selection ${text}.`);
  if (!state.exam.examDetailsSettings?.textToSpeechAccessed) {
    dispatch(examDetailsSettingsUpdated({ textToSpeechAccessed: true }));
    void logInfo('TTS accessed.');
  }
};
