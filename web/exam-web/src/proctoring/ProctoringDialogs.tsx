// The proctoring dialogs: the two that lead from the proctoring check back to the dashboard, and
// the one that leads from the exam page to the hand-in when the screen sharing stops.

import { useEffect } from 'react';
import { Button, Dialog, DialogActions, DialogContent, DialogTitle } from '@mui/material';
import { useTranslation } from 'react-i18next';
import { useNavigate } from 'react-router';
import { useAppDispatch, useAppSelector } from '../store';
import { formClosed, formOpened } from '../store/forms';
import { isSplitScreen } from '../store/ui';
import { stopProctoring } from './supervisor';

// The hand-in dialog that the exam top bar's button opens.
export const HAND_IN_FORM = 'handInForm';

function ProctoringDialog(props: { formName: string; title: string; text: string; action: React.ReactNode }) {
  // Beside an open split screen a dialog leaves the web view on the left visible.
  const split = useAppSelector((state) => isSplitScreen(state.ui));
  const id = `${props.formName}-title`;
  return (
    <Dialog
      open
      aria-labelledby={id}
      PaperProps={{ sx: split ? { width: '45%', ml: '50%', maxWidth: 'none' } : { width: '35rem' } }}
    >
      <DialogTitle id={id}>{props.title}</DialogTitle>
      <DialogContent>{props.text}</DialogContent>
      <DialogActions>{props.action}</DialogActions>
    </Dialog>
  );
}

function BackToDashboard({ formName }: { formName: string }) {
  const { t } = useTranslation();
  const dispatch = useAppDispatch();
  const navigate = useNavigate();
  return (
    <Button
      variant="contained"
      onClick={() => {
        dispatch(formClosed(formName));
        void navigate('/');
      }}
    >
      {t('proctoring.returnToDashboard')}
    </Button>
  );
}

export function ProctoringInitError() {
  const { t } = useTranslation();
  return (
    <ProctoringDialog
      formName="proctoringInitError"
      title={t('proctoring.initErrorTitle')}
      text={t('proctoring.initError')}
      action={<BackToDashboard formName="proctoringInitError" />}
    />
  );
}

export function ProctoringScreenSharingError() {
  const { t } = useTranslation();
  // Whoever opens it, the session ends with it.
  useEffect(() => void stopProctoring(), []);
  return (
    <ProctoringDialog
      formName="proctoringScreenSharingError"
      title={t('proctoring.screenSharingErrorTitle')}
      text={t('proctoring.screenSharingError')}
      action={<BackToDashboard formName="proctoringScreenSharingError" />}
    />
  );
}

export function ProctoringError() {
  const { t } = useTranslation();
  const dispatch = useAppDispatch();
  return (
    <ProctoringDialog
      formName="proctoringError"
      title={t('proctoring.stoppedTitle')}
      text={t('proctoring.stopped')}
      action={
        <Button
          variant="contained"
          onClick={() => {
            dispatch(formOpened(HAND_IN_FORM));
            dispatch(formClosed('proctoringError'));
          }}
        >
          {t('proctoring.handIn')}
        </Button>
      }
    />
  );
}

export const PROCTORING_FORMS = {
  proctoringInitError: ProctoringInitError,
  proctoringScreenSharingError: ProctoringScreenSharingError,
  proctoringError: ProctoringError,
};
