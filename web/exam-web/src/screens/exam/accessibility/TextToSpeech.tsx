// Text-to-speech on the exam page: the top bar's button and Alt+A read the selection aloud, the
// help dialog explains how, and the exam settings choose the speed and the voice.

import { useEffect } from 'react';
import {
  Box,
  Button,
  Dialog,
  DialogActions,
  DialogContent,
  DialogTitle,
  IconButton,
  ListSubheader,
  MenuItem,
  Slider,
  TextField,
  Typography,
} from '@mui/material';
import { useTranslation } from 'react-i18next';
import { defaultVoice } from '../../../exam/tts';
import { languageCode } from '../../../i18n';
import { logInfo } from '../../../native/log';
import { useAppDispatch, useAppSelector } from '../../../store';
import { formClosed } from '../../../store/forms';
import { rateSet, ttsPageOpened, voiceSet } from '../../../store/tts';
import { toggleSpeech, useVoiceList, voicesFailed } from './textToSpeech';
import { SpeakerIcon } from './icons';

export const Key = ({ children }: { children: string }) => (
  <Box
    component="kbd"
    sx={{ border: 1, borderColor: 'divider', borderRadius: 1, px: 0.75, mx: 0.5, fontFamily: 'inherit', boxShadow: 1 }}
  >
    {children}
  </Box>
);

// Alt+A by the key's place, which also holds where Alt+A types a letter of its own.
const isShortcut = (event: KeyboardEvent) => event.altKey && !event.ctrlKey && !event.metaKey && event.code === 'KeyA';

// The button of the exam top bar; while it is shown it also owns the shortcut, the voice list's
// failure and the default voice.
export function TextToSpeechButton() {
  const { t } = useTranslation();
  const dispatch = useAppDispatch();
  const failed = useAppSelector((state) => state.tts.failed);
  const voice = useAppSelector((state) => state.tts.voice);
  const language = useAppSelector((state) => state.app.language);
  const { groups, failure } = useVoiceList();

  useEffect(() => {
    dispatch(ttsPageOpened());
  }, [dispatch]);

  useEffect(() => {
    if (failure) dispatch(voicesFailed(failure));
  }, [dispatch, failure]);

  useEffect(() => {
    if (voice) return;
    const chosen = defaultVoice(groups, languageCode(language));
    if (chosen) dispatch(voiceSet({ id: chosen.id, value: chosen.label }));
  }, [dispatch, groups, voice, language]);

  useEffect(() => {
    if (failed) return;
    const onKey = (event: KeyboardEvent) => {
      if (!isShortcut(event)) return;
      event.preventDefault();
      dispatch(toggleSpeech());
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [dispatch, failed]);

  return (
    <IconButton
      id="tts-button"
      aria-label={t('tts.button')}
      disabled={failed}
      // The selection must survive the click.
      onMouseDown={(event) => event.preventDefault()}
      onClick={() => dispatch(toggleSpeech())}
      sx={{ color: 'inherit' }}
    >
      <SpeakerIcon />
    </IconButton>
  );
}

export function TextToSpeechHelp() {
  const { t } = useTranslation();
  const dispatch = useAppDispatch();
  const close = () => dispatch(formClosed('textToSpeech'));
  return (
    <Dialog open onClose={close} PaperProps={{ sx: { width: '35rem' } }} aria-labelledby="tts-help-title">
      <DialogTitle id="tts-help-title">{t('tts.helpTitle')}</DialogTitle>
      <DialogContent>
        <Typography sx={{ mb: 1 }}>
          {t('tts.helpSelect')}{' '}
          <Box component="span" sx={{ verticalAlign: 'middle' }}>
            <SpeakerIcon />
          </Box>{' '}
          {t('tts.helpSelectEnd')}
        </Typography>
        <Typography>
          {t('tts.helpShortcut')} <Key>Alt</Key>+<Key>A</Key> {t('tts.helpShortcutEnd')}
        </Typography>
      </DialogContent>
      <DialogActions>
        <Button variant="contained" onClick={close}>
          {t('tts.ok')}
        </Button>
      </DialogActions>
    </Dialog>
  );
}

// Speed and voice, in the exam settings.
export function TextToSpeechSettings() {
  const { t } = useTranslation();
  const dispatch = useAppDispatch();
  const { rate, voice, failed } = useAppSelector((state) => state.tts);
  const { groups } = useVoiceList();
  const options = groups.flatMap((group) => group.voices);

  const chooseVoice = (id: string) => {
    const chosen = options.find((option) => option.id === id);
    if (!chosen) return;
    dispatch(voiceSet({ id: chosen.id, value: chosen.label }));
    void logInfo(`TTS Settings voice changed to voice: ${chosen.name}, language: ${chosen.lang}.`);
  };
  return (
    <Box id="tts-settings" sx={{ display: 'flex', flexDirection: 'column', gap: 2 }}>
      <Box>
        <Typography id="tts-speed-label">{t('tts.speed')}</Typography>
        <Slider
          aria-labelledby="tts-speed-label"
          min={0.1}
          max={2}
          step={0.1}
          value={rate}
          disabled={failed}
          valueLabelDisplay="auto"
          onChange={(_, value) => dispatch(rateSet(Math.round((value as number) * 10) / 10))}
          onChangeCommitted={(_, value) =>
            void logInfo(`TTS Settings speed changed to ${Math.round((value as number) * 10) / 10}.`)
          }
        />
      </Box>
      <TextField
        select
        id="tts-voice"
        label={t('tts.voice')}
        value={voice && options.some((option) => option.id === voice.id) ? voice.id : ''}
        disabled={failed}
        onChange={(event) => chooseVoice(event.target.value)}
      >
        {groups.flatMap((group) => [
          <ListSubheader key={`group ${group.language}`}>{group.language}</ListSubheader>,
          ...group.voices.map((option) => (
            <MenuItem key={option.id} value={option.id}>
              {option.label}
            </MenuItem>
          )),
        ])}
      </TextField>
      <Typography>
        {t('tts.shortcut')} <Key>Alt</Key>+<Key>A</Key>
      </Typography>
    </Box>
  );
}
