// The start dialogs of an online exam and of the demo exam.

import { Box, Button, CircularProgress, Typography } from '@mui/material';
import { useTranslation } from 'react-i18next';
import { useNavigate } from 'react-router';
import { startExamOnline } from '../../../exam/start';
import { logInfo } from '../../../native/log';
import { useAppDispatch, useAppSelector, useAppStore } from '../../../store';
import { formClosed } from '../../../store/forms';
import { FormDialog } from './FormDialog';

// "Close" and "Start Exam", both disabled with a spinner while a start runs.
function StartActions({ form, onStart }: { form: string; onStart: () => void }) {
  const { t } = useTranslation();
  const dispatch = useAppDispatch();
  const loading = useAppSelector((state) => state.exam.status === 'LOADING');
  return (
    <>
      <Button disabled={loading} onClick={() => dispatch(formClosed(form))}>
        {t('examFlow.close')}
      </Button>
      <Button
        variant="contained"
        disabled={loading}
        startIcon={loading ? <CircularProgress size={16} /> : undefined}
        onClick={onStart}
      >
        {t('examFlow.startExam')}
      </Button>
    </>
  );
}

export function StartExamForm() {
  const { t } = useTranslation();
  const dispatch = useAppDispatch();
  const store = useAppStore();
  const navigate = useNavigate();
  const details = useAppSelector((state) => state.exam.examDetails);
  const start = async () => {
    if (details?.remoteProctoring) {
      dispatch(formClosed('startExamForm'));
      void navigate('/proctoring-check');
      return;
    }
    const language = store.getState().app.language;
    const started = await dispatch(startExamOnline(language));
    dispatch(formClosed('startExamForm'));
    if (started) void navigate('/exam');
  };
  return (
    <FormDialog
      name="startExamForm"
      title={t('examFlow.startExamTitle', { title: details?.title ?? '' })}
      actions={<StartActions form="startExamForm" onStart={() => void start()} />}
    >
      <Typography>{t('examFlow.areYouReady')}</Typography>
      <Typography sx={{ fontWeight: 600 }}>{t('examFlow.note')}</Typography>
      <Typography>{t('examFlow.chooseInputLanguage')}</Typography>
    </FormDialog>
  );
}

export function StartDemoExamForm() {
  const { t } = useTranslation();
  const dispatch = useAppDispatch();
  const store = useAppStore();
  const navigate = useNavigate();
  const start = async () => {
    const started = await dispatch(startExamOnline(store.getState().app.language));
    dispatch(formClosed('startDemoExamForm'));
    if (!started) return;
    void navigate('/demo');
    void logInfo('Demo exam opened');
  };
  return (
    <FormDialog
      name="startDemoExamForm"
      title={t('examFlow.demoTitle')}
      actions={<StartActions form="startDemoExamForm" onStart={() => void start()} />}
    >
      <Box component="img" src="/demoExam_illustration.svg" alt="" sx={{ maxHeight: 180, alignSelf: 'center' }} />
      <Typography>{t('examFlow.demoText')}</Typography>
    </FormDialog>
  );
}
