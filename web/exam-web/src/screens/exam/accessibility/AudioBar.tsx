// The player for audio files on the instructor's USB drives, at the bottom of the exam page when
// the exam allows USB audio. The files are read on every disk report; the bar shows once there
// is a file to play.

import { useEffect, useMemo, useRef, useState } from 'react';
import { Box, IconButton, MenuItem, Slider, TextField, Typography } from '@mui/material';
import { useTranslation } from 'react-i18next';
import { audioDisplayName, base64ToBytes, formatAudioTime, skipTo } from '../../../exam/audio';
import { logInfo } from '../../../native/log';
import { useAppDispatch, useAppSelector, useAppStore } from '../../../store';
import { examDetailsSettingsUpdated } from '../../../store/exam';
import { audioFileSelected, getAudioFiles } from '../../../store/usb';
import { BackIcon, ForwardIcon, MutedIcon, NextIcon, PauseIcon, PlayIcon, PreviousIcon, SpeakerIcon } from './icons';

const SKIP_SECONDS = 10;
const INITIAL_VOLUME = 50;

export function AudioBar() {
  const { t } = useTranslation();
  const dispatch = useAppDispatch();
  const store = useAppStore();
  const disks = useAppSelector((state) => state.device.disks);
  const files = useAppSelector((state) => state.usb.audioFiles);
  const selectedId = useAppSelector((state) => state.usb.selectedAudioFileId);
  const audio = useRef<HTMLAudioElement>(null);
  const [playing, setPlaying] = useState(false);
  const [position, setPosition] = useState(0);
  const [duration, setDuration] = useState(0);
  const [muted, setMuted] = useState(false);
  const [volume, setVolume] = useState(INITIAL_VOLUME);

  useEffect(() => {
    void dispatch(getAudioFiles(Object.keys(disks)));
  }, [dispatch, disks]);

  const selected = selectedId ? files[selectedId] : undefined;
  const source = useMemo(
    () =>
      selected ? URL.createObjectURL(new Blob([base64ToBytes(selected.base64Data)], { type: 'audio/mpeg' })) : null,
    [selected],
  );
  // Another file starts stopped, at its beginning.
  const [shownSource, setShownSource] = useState(source);
  if (source !== shownSource) {
    setShownSource(source);
    setPlaying(false);
    setPosition(0);
    setDuration(0);
  }
  useEffect(
    () => () => {
      if (source) URL.revokeObjectURL(source);
    },
    [source],
  );
  useEffect(() => {
    if (audio.current) audio.current.volume = volume / 100;
  }, [volume, source]);

  if (!selected || !selectedId || !source) return null;
  const ids = Object.keys(files);
  const index = ids.indexOf(selectedId);
  const name = audioDisplayName(selected.filename);

  const select = (id: string) => {
    if (id === selectedId || !files[id]) return;
    dispatch(audioFileSelected(id));
    void logInfo(`Audio file ${audioDisplayName(files[id].filename)} selected.`);
  };
  const seek = (seconds: number) => {
    if (!audio.current) return;
    audio.current.currentTime = seconds;
    setPosition(seconds);
  };
  const togglePlay = () => {
    const player = audio.current;
    if (!player) return;
    if (!player.paused) {
      player.pause();
      void logInfo(`Audio file ${name} paused.`);
      return;
    }
    player.play().catch(() => setPlaying(false));
    void logInfo(`Started playing audio file ${name} at time ${Math.floor(player.currentTime)}.`);
    if (!store.getState().exam.examDetailsSettings?.mp3Accessed) {
      dispatch(examDetailsSettingsUpdated({ mp3Accessed: true }));
      void logInfo('Audio file accessed.');
    }
  };

  return (
    <Box
      id="audio-bar"
      component="section"
      aria-label={t('usbAudio.file')}
      sx={{ display: 'flex', alignItems: 'center', gap: 1, px: 2, py: 0.5, borderTop: 1, borderColor: 'divider' }}
    >
      <audio
        ref={audio}
        src={source}
        muted={muted}
        onPlay={() => setPlaying(true)}
        onPause={() => setPlaying(false)}
        onTimeUpdate={(event) => setPosition(event.currentTarget.currentTime)}
        onLoadedMetadata={(event) => setDuration(event.currentTarget.duration)}
        onDurationChange={(event) => setDuration(event.currentTarget.duration)}
      />
      <TextField
        select
        size="small"
        id="audio-file"
        label={t('usbAudio.file')}
        value={selectedId}
        onChange={(event) => select(event.target.value)}
        sx={{ minWidth: 180 }}
      >
        {ids.map((id) => (
          <MenuItem key={id} value={id}>
            {audioDisplayName(files[id].filename)}
          </MenuItem>
        ))}
      </TextField>
      <Typography id="audio-name" sx={{ fontWeight: 'bold', minWidth: 80 }}>
        {name}
      </Typography>
      <IconButton aria-label={t('usbAudio.previous')} disabled={index <= 0} onClick={() => select(ids[index - 1])}>
        <PreviousIcon />
      </IconButton>
      <IconButton
        aria-label={t('usbAudio.back')}
        onClick={() => seek(skipTo(audio.current?.currentTime ?? 0, -SKIP_SECONDS, duration))}
      >
        <BackIcon />
      </IconButton>
      <IconButton aria-label={playing ? t('usbAudio.pause') : t('usbAudio.play')} onClick={togglePlay}>
        {playing ? <PauseIcon /> : <PlayIcon />}
      </IconButton>
      <IconButton
        aria-label={t('usbAudio.forward')}
        onClick={() => seek(skipTo(audio.current?.currentTime ?? 0, SKIP_SECONDS, duration))}
      >
        <ForwardIcon />
      </IconButton>
      <IconButton
        aria-label={t('usbAudio.next')}
        disabled={index >= ids.length - 1}
        onClick={() => select(ids[index + 1])}
      >
        <NextIcon />
      </IconButton>
      <Slider
        aria-label={t('usbAudio.seek')}
        min={0}
        max={Number.isFinite(duration) ? duration : 0}
        step={0.1}
        value={Math.min(position, Number.isFinite(duration) ? duration : 0)}
        onChange={(_, value) => seek(value as number)}
        sx={{ flex: 1, mx: 1 }}
      />
      <Typography id="audio-time" sx={{ fontFamily: 'monospace', whiteSpace: 'nowrap' }}>
        {`${formatAudioTime(position)} / ${formatAudioTime(duration)}`}
      </Typography>
      <IconButton aria-label={muted ? t('usbAudio.unmute') : t('usbAudio.mute')} onClick={() => setMuted(!muted)}>
        {muted ? <MutedIcon /> : <SpeakerIcon />}
      </IconButton>
      <Slider
        aria-label={t('usbAudio.volume')}
        min={0}
        max={100}
        value={volume}
        onChange={(_, value) => setVolume(value as number)}
        sx={{ width: 100 }}
      />
    </Box>
  );
}
