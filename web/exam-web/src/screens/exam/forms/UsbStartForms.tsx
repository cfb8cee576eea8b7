// Starting an exam from a USB drive: the exam files found on the drives, then the student's
// e-mail for it.

import { useEffect, useState } from 'react';
import {
  Box,
  Button,
  CircularProgress,
  List,
  ListItemButton,
  ListItemText,
  Stack,
  TextField,
  Typography,
} from '@mui/material';
import { useTranslation } from 'react-i18next';
import { useNavigate } from 'react-router';
import { logOut } from '../../../app/session';
import { startExamFromUsb } from '../../../exam/start';
import { isValidEmail } from '../../../exam/startEmail';
import { useAppDispatch, useAppSelector } from '../../../store';
import { formClosed, formOpened } from '../../../store/forms';
import { usbExamSelected } from '../../../store/usb';
import { FormDialog } from './FormDialog';
import { useUsbExamFiles } from './useUsbExamFiles';

// Logged in, but without a connection: a USB exam needs the student to log out first.
function useLoggedInOffline(): boolean {
  return useAppSelector((state) => state.auth.status === 'AUTHENTICATED' && !state.connectivity.isOnline);
}

function LogOutButton() {
  const { t } = useTranslation();
  const dispatch = useAppDispatch();
  return (
    <Button variant="contained" onClick={() => void dispatch(logOut())}>
      {t('examFlow.logOut')}
    </Button>
  );
}

export function StartUsbExamForm() {
  const { t } = useTranslation();
  const dispatch = useAppDispatch();
  const exams = useAppSelector((state) => Object.values(state.usb.exams));
  const selected = useAppSelector((state) => state.usb.selectedExamId);
  const readError = useAppSelector((state) => state.usb.examsReadError);
  const offline = useLoggedInOffline();
  useUsbExamFiles();
  useEffect(() => {
    dispatch(usbExamSelected(null));
  }, [dispatch]);
  const close = () => dispatch(formClosed('startUsbExamForm'));
  const next = () => {
    close();
    dispatch(formOpened('offlineStartExamEmailInput'));
  };
  return (
    <FormDialog
      name="startUsbExamForm"
      title={exams.length ? t('examFlow.examsFound', { amount: exams.length }) : t('examFlow.usbTitle')}
      actions={
        <>
          <Button onClick={close}>{t('examFlow.cancel')}</Button>
          {offline ? (
            <LogOutButton />
          ) : (
            exams.length > 0 && (
              <Button variant="contained" disabled={selected === null} onClick={next}>
                {t('examFlow.selectExam')}
              </Button>
            )
          )}
        </>
      }
    >
      {offline ? (
        <Typography>{t('examFlow.usbOffline')}</Typography>
      ) : exams.length ? (
        <List data-testid="usb-exams">
          {exams.map(({ examDetails }) => (
            <ListItemButton
              key={examDetails.examId}
              selected={examDetails.examId === selected}
              onClick={() => dispatch(usbExamSelected(examDetails.examId))}
            >
              <ListItemText
                primary={examDetails.title}
                secondary={t('examFlow.examIdItem', { id: examDetails.examId })}
              />
            </ListItemButton>
          ))}
        </List>
      ) : (
        <>
          <Box component="img" src="/guide_start-from-usb.svg" alt="" sx={{ maxHeight: 160, alignSelf: 'center' }} />
          <Typography>{t('examFlow.usbGuide')}</Typography>
          {readError === null ? (
            <Stack direction="row" spacing={1} alignItems="center">
              <CircularProgress size={18} />
              <Typography>{t('examFlow.findingExams')}</Typography>
            </Stack>
          ) : (
            <Typography color="error" data-testid="usb-read-error">
              {t('examFlow.usbReadFailed', { reason: readError })}
            </Typography>
          )}
        </>
      )}
    </FormDialog>
  );
}

export function OfflineStartExamEmailInput() {
  const { t } = useTranslation();
  const dispatch = useAppDispatch();
  const navigate = useNavigate();
  const exam = useAppSelector((state) =>
    state.usb.selectedExamId === null ? undefined : state.usb.exams[state.usb.selectedExamId],
  );
  const user = useAppSelector((state) => state.auth.user);
  const loggedIn = useAppSelector((state) => state.auth.status === 'AUTHENTICATED');
  const online = useAppSelector((state) => state.connectivity.isOnline);
  const loading = useAppSelector((state) => state.exam.status === 'LOADING');
  const [email, setEmail] = useState(loggedIn ? (user?.email ?? '') : '');
  const [error, setError] = useState('');
  const form = 'offlineStartExamEmailInput';
  const close = () => dispatch(formClosed(form));
  useEffect(() => {
    if (!exam) dispatch(formClosed(form));
  }, [exam, dispatch]);
  if (!exam) return null;

  const start = async () => {
    if (!isValidEmail(email)) {
      setError(t('examFlow.invalidEmail'));
      return;
    }
    setError('');
    const started = await dispatch(startExamFromUsb(email));
    close();
    if (started) void navigate('/usb');
  };
  const blocked = loggedIn && !online;
  return (
    <FormDialog
      name={form}
      title={blocked ? t('examFlow.noInternetTitle') : t('examFlow.confirmEmailTitle')}
      actions={
        <>
          <Button disabled={loading} onClick={close}>
            {t('examFlow.cancel')}
          </Button>
          {blocked ? (
            <LogOutButton />
          ) : (
            <Button
              variant="contained"
              disabled={loading}
              startIcon={loading ? <CircularProgress size={16} /> : undefined}
              onClick={() => void start()}
            >
              {t('examFlow.startExam')}
            </Button>
          )}
        </>
      }
    >
      {blocked ? (
        <Typography>{t('examFlow.usbOffline')}</Typography>
      ) : (
        <>
          <Typography>{t('examFlow.aboutToBegin', { title: exam.examDetails.title })}</Typography>
          <TextField
            value={email}
            placeholder={t('examFlow.emailPlaceholder')}
            inputProps={{ 'aria-label': t('examFlow.emailPlaceholder'), readOnly: loggedIn }}
            error={Boolean(error)}
            helperText={error}
            onChange={(event) => setEmail(event.target.value)}
          />
          {exam.examDetailsSettings.spellcheckAllowed && <Typography>{t('examFlow.spellcheckEnabled')}</Typography>}
          {!loggedIn && <Typography>{t('examFlow.usbOnly')}</Typography>}
          {!loggedIn && !online && <Typography>{t('examFlow.offlineNote')}</Typography>}
        </>
      )}
    </FormDialog>
  );
}
