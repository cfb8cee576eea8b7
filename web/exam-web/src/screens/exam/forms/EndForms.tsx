// The end of an exam: the lockdown stop after a hand-in, and the two exit dialogs.

import { useEffect, useState } from 'react';
import { Button, CircularProgress, Stack, Typography } from '@mui/material';
import { useTranslation } from 'react-i18next';
import { clearExam, exitApp, runLockdownStop, stopExamLockdown } from '../../../exam/handIn';
import { errorMessage } from '../../../native/errors';
import { logError, logInfo } from '../../../native/log';
import { useAppDispatch } from '../../../store';
import { formClosed, formOpened } from '../../../store/forms';
import { spinner, useBusy } from '../busy';
import { FormDialog } from './FormDialog';

const MAX_COUNTER_SECONDS = 60;

// Minutes, a colon and two-digit seconds.
export const counterText = (seconds: number): string =>
  `${Math.floor(seconds / 60)}:${String(seconds % 60).padStart(2, '0')}`;

export function LockdownStopForm() {
  const { t } = useTranslation();
  const dispatch = useAppDispatch();
  const [seconds, setSeconds] = useState(0);

  useEffect(() => {
    const opened = Date.now();
    const counter = setInterval(
      () => setSeconds(Math.min(MAX_COUNTER_SECONDS, Math.floor((Date.now() - opened) / 1000))),
      1_000,
    );
    return () => clearInterval(counter);
  }, []);

  useEffect(
    () =>
      runLockdownStop(
        () => dispatch(stopExamLockdown()),
        (outcome) => {
          if (outcome.kind === 'stopped') void logInfo('Lockdown stop operation is successfully completed.');
          else if (outcome.kind === 'failed')
            void logError(`Lockdown stop operation is failed with error: ${errorMessage(outcome.error)}`);
          else void logError('60 seconds timeout for lockdown stop is reached.');
          dispatch(formOpened(outcome.kind === 'stopped' ? 'exitAppForm' : 'exitWithRestartInstructionsForm'));
          dispatch(clearExam());
          dispatch(formClosed('lockdownStopForm'));
        },
      ),
    [dispatch],
  );

  return (
    <FormDialog name="lockdownStopForm" title={t('examFlow.handedInTitle')}>
      <Typography>{t('examFlow.rollingBack')}</Typography>
      <Stack direction="row" spacing={2} alignItems="center" justifyContent="center">
        <CircularProgress size={24} />
        <Typography data-testid="lockdown-stop-counter" sx={{ fontFamily: 'monospace', fontSize: 20 }}>
          {counterText(seconds)}
        </Typography>
      </Stack>
    </FormDialog>
  );
}

function ExitButton() {
  const { t } = useTranslation();
  const dispatch = useAppDispatch();
  const [busy, run] = useBusy();
  return (
    <Button
      variant="contained"
      disabled={busy}
      startIcon={spinner(busy)}
      onClick={() => run(() => dispatch(exitApp()))}
    >
      {t('examFlow.exitApplication')}
    </Button>
  );
}

export function ExitAppForm() {
  const { t } = useTranslation();
  return (
    <FormDialog name="exitAppForm" title={t('examFlow.handedInTitle')} actions={<ExitButton />}>
      <Typography>{t('examFlow.handedIn')}</Typography>
    </FormDialog>
  );
}

export function ExitWithRestartInstructionsForm() {
  const { t } = useTranslation();
  return (
    <FormDialog name="exitWithRestartInstructionsForm" title={t('examFlow.restartTitle')} actions={<ExitButton />}>
      <Typography>{t('examFlow.restartText')}</Typography>
    </FormDialog>
  );
}
