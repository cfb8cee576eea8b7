// The exam top bar: the navigation toggle, the settings, text-to-speech and the student on the
// left; the timer, the locked order, the answered count and the hand-in on the right.

import { useCallback, useState, useSyncExternalStore } from 'react';
import { Box, Button, IconButton, Typography } from '@mui/material';
import { useTranslation } from 'react-i18next';
import { logInfo } from '../../native/log';
import { useAppDispatch, useAppSelector } from '../../store';
import { questionNavToggled } from '../../store/ui';
import { formatDuration } from '../duration';
import { clockEnd, clockNow, remainingTime, type TimerState } from '../../store/timer';
import { hasTimer } from '../../store/exam';
import { formOpened } from '../../store/forms';
import { TextToSpeechButton } from './accessibility/TextToSpeech';
import { openHandIn } from '../../exam/handIn';
import { ExternalTools } from '../../tools/ExternalTools';
import { spinner, useBusy } from './busy';

// The remaining time as the timer writes it. It wakes only when that text changes (once a minute
// while minutes are left) and only then renders again, though the time counts down every second.
function TimeLeft() {
  const timer = useAppSelector((state) => state.timer);
  const subscribe = useCallback(
    (changed: () => void) => {
      if (clockEnd(timer) === null) return () => undefined;
      let wake: ReturnType<typeof setTimeout>;
      const waitForChange = () => {
        wake = setTimeout(
          () => {
            changed();
            waitForChange();
          },
          untilTextChanges(timer, clockNow()),
        );
      };
      waitForChange();
      return () => clearTimeout(wake);
    },
    [timer],
  );
  return <>{useSyncExternalStore(subscribe, () => timeLeftText(timer, clockNow()))}</>;
}

const timeLeftText = (timer: TimerState, at: number) => formatDuration(remainingTime(timer, at) ?? 0);

// The ms from `at` until the running clock's text differs from the one shown at `at`: the text
// changes at the latest when the seconds cross a minute.
function untilTextChanges(timer: TimerState, at: number): number {
  const since = timer.since ?? at;
  const shown = timeLeftText(timer, at);
  let next = since + (Math.floor((at - since) / 1_000) + 1) * 1_000;
  for (let step = 0; step < 60 && timeLeftText(timer, next) === shown; step++) next += 1_000;
  return next - at;
}

export function ExamTopBar() {
  const { t } = useTranslation();
  const dispatch = useAppDispatch();
  const details = useAppSelector((state) => state.exam.examDetails);
  const user = useAppSelector((state) => state.auth.user);
  const timed = useAppSelector((state) => hasTimer(state.exam.examDetails) && state.timer.timeLeft !== null);
  const answered = useAppSelector((state) => state.questions.totalAnsweredQuestions);
  const total = useAppSelector((state) => state.questions.order.length);
  const drawing = useAppSelector((state) => state.ui.drawing);
  const ttsAllowed = useAppSelector((state) => !!state.exam.examDetailsSettings?.textToSpeechAllowed);
  const [timerHidden, setTimerHidden] = useState(false);
  // The web views close before the hand-in dialog opens.
  const [closingWebViews, closeWebViewsAndHandIn] = useBusy();

  const toggleTimer = () => {
    void logInfo(timerHidden ? 'The timer was shown.' : 'The timer was hidden.');
    setTimerHidden(!timerHidden);
  };
  return (
    <Box
      component="header"
      id="top-bar"
      // The right padding keeps the hand-in clear of the information bar above it.
      sx={{
        display: 'flex',
        alignItems: 'center',
        gap: 2,
        px: 2,
        pr: 28,
        py: 1,
        bgcolor: 'primary.dark',
        color: '#fff',
      }}
    >
      <IconButton
        aria-label={t('exam.toggleNavigation')}
        onClick={() => dispatch(questionNavToggled())}
        sx={{ color: 'inherit' }}
      >
        ☰
      </IconButton>
      <IconButton
        id="exam-settings-button"
        aria-label={t('examSettings.open')}
        onClick={() => dispatch(formOpened('examSettingsForm'))}
        sx={{ color: 'inherit' }}
      >
        ⚙
      </IconButton>
      {ttsAllowed && <TextToSpeechButton />}
      <ExternalTools />
      {user && (
        <Typography id="exam-student" sx={{ fontSize: 14 }}>
          {`${user.firstName} ${user.lastName}`.trim()} {user.email}
        </Typography>
      )}
      <Box sx={{ flex: 1 }} />
      {timed && (
        <Button id="exam-timer" onClick={toggleTimer} sx={{ color: 'inherit', fontFamily: 'monospace' }}>
          {timerHidden ? t('exam.showTimer') : <TimeLeft />}
        </Button>
      )}
      {details?.lockedQuestionOrder && (
        <span role="img" aria-label={t('exam.lockedOrder')}>
          🔒
        </span>
      )}
      {total > 0 && (
        <Box
          id="answered-count"
          sx={{ display: 'flex', alignItems: 'center', gap: 1, color: answered > 0 ? 'secondary.main' : 'inherit' }}
        >
          <Typography sx={{ fontSize: 18 }}>{`${answered}/${total}`}</Typography>
          <Typography sx={{ fontSize: 11, lineHeight: 1.1 }}>
            {t('exam.questions')}
            <br />
            {t('exam.answered')}
          </Typography>
        </Box>
      )}
      {!drawing && (
        <Button
          variant="contained"
          color="secondary"
          disabled={closingWebViews}
          startIcon={spinner(closingWebViews)}
          onClick={() => closeWebViewsAndHandIn(() => dispatch(openHandIn()))}
        >
          {t('exam.handIn')}
        </Button>
      )}
    </Box>
  );
}
