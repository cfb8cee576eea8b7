// The exam top bar: the navigation toggle, the settings, text-to-speech and the student on the
// left; the timer, the locked order, the answered count and the hand-in on the right.

import { useState } from 'react';
import { Box, Button, IconButton, Typography } from '@mui/material';
import { useTranslation } from 'react-i18next';
import { logInfo } from '../../native/log';
import { useAppDispatch, useAppSelector } from '../../store';
import { questionNavToggled } from '../../store/ui';
import { formatDuration } from '../duration';
import { hasTimer } from '../../store/exam';
import { formOpened } from '../../store/forms';
import { TextToSpeechButton } from './accessibility/TextToSpeech';
import { openHandIn } from '../../exam/handIn';
import { ExternalTools } from '../../tools/ExternalTools';

// The remaining time as the timer writes it: while minutes are left it changes once a minute, and
// only then does it render again, though the time counts down every second.
function TimeLeft() {
  const text = useAppSelector((state) => formatDuration(state.timer.timeLeft ?? 0));
  return <>{text}</>;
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
        <Button variant="contained" color="secondary" onClick={() => void dispatch(openHandIn())}>
          {t('exam.handIn')}
        </Button>
      )}
    </Box>
  );
}
