// The end of an exam: the lockdown stop after a hand-in, and the two exit dialogs.

import { useEffect, useState } from 'react';
import { Button, CircularProgress, Stack, Typography } from '@mui/material';
import { useTranslation } from 'react-i18next';
import {
  LOCKDOWN_STOP_DELAY_MS,
  LOCKDOWN_STOP_TIMEOUT_MS,
  clearExam,
  exitApp,
  stopExamLockdown,
} from '../../../exam/handIn';
import { errorMessage } from '../../../native/errors';
import { logError, logInfo } from '../../../native/log';
import { useAppDispatch, useAppStore } from '../../../store';
import { formClosed, formOpened } from '../../../store/forms';
import { FormDialog } from './FormDialog';

const MAX_COUNTER_SECONDS = 60;

// Minutes, a colon and two-digit seconds.
export const counterText = (seconds: number): string =>
  `${Math.floor(seconds / 60)}:${String(seconds % 60).padStart(2, '0')}`;

export function LockdownStopForm() {
  const { t } = useTranslation();
  const dispatch = useAppDispatch();
  const store = useAppStore();
  const [seconds, setSeconds] = useState(0);

  useEffect(() => {
    const opened = Date.now();
    const counter = setInterval(
      () => setSeconds(Math.min(MAX_COUNTER_SECONDS, Math.floor((Date.now() - opened) / 1000))),
      1_000,
    );
    return () => clearInterval(counter);
  }, []);

  useEffect(() => {
    // Only the first of the outcome and the time limit counts.
    let settled = false;
    const finish = (next: string, line: () => void) => {
      if (settled) return;
      settled = true;
      clearTimeout(limit);
      line();
      dispatch(formOpened(next));
      clearExam(dispatch);
      dispatch(formClosed('lockdownStopForm'));
    };
    const limit = setTimeout(
      () =>
        finish('exitWithRestartInstructionsForm', () => logError('60 seconds timeout for lockdown stop is reached.')),
      LOCKDOWN_STOP_TIMEOUT_MS,
    );
    const delay = setTimeout(() => {
      stopExamLockdown(store.getState).then(
        () => finish('exitAppForm', () => logInfo('Lockdown stop operation is successfully completed.')),
        (error: unknown) =>
          finish('exitWithRestartInstructionsForm', () =>
            logError(`Lockdown stop operation is failed with error: ${errorMessage(error)}`),
          ),
      );
    }, LOCKDOWN_STOP_DELAY_MS);
    return () => {
      settled = true;
      clearTimeout(limit);
      clearTimeout(delay);
    };
  }, [dispatch, store]);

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
  const [busy, setBusy] = useState(false);
  return (
    <Button
      variant="contained"
      disabled={busy}
      onClick={() => {
        setBusy(true);
        void exitApp().finally(() => setBusy(false));
      }}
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
