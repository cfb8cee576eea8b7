// The hand-in dialogs: the confirmation, the hand-in to a USB drive (with a way back to the exam,
// or forced), and the dialog of the time being up, which may offer the time choice of an exam
// file on a drive.

import { useEffect, useState } from 'react';
import { Box, Button, CircularProgress, List, ListItemButton, ListItemText, Stack, Typography } from '@mui/material';
import { useTranslation } from 'react-i18next';
import { useLocation } from 'react-router';
import { handIn, handInToUsb } from '../../../exam/handIn';
import { useAppDispatch, useAppSelector, useAppStore } from '../../../store';
import { examDetailsSettingsUpdated } from '../../../store/exam';
import { formClosed } from '../../../store/forms';
import { remainingTime, timeLeftSet } from '../../../store/timer';
import { examTimeSettingsSet, timeSettingsReset, usbDiskSelected, type TimeSettings } from '../../../store/usb';
import { spinner, useBusy } from '../busy';
import { FormDialog } from './FormDialog';
import { TimeChoice } from './TimeChoice';
import { isTimeChoiceMade, timeAfterChoice } from './timeChoice';

export function HandInForm() {
  const { t } = useTranslation();
  const dispatch = useAppDispatch();
  const path = useLocation().pathname;
  const [busy, run] = useBusy();
  const form = 'handInForm';
  return (
    <FormDialog
      name={form}
      title={t('examFlow.handInTitle')}
      actions={
        <>
          <Button disabled={busy} startIcon={spinner(busy)} onClick={() => dispatch(formClosed(form))}>
            {t('examFlow.cancel')}
          </Button>
          <Button
            variant="contained"
            disabled={busy}
            startIcon={spinner(busy)}
            onClick={() => run(() => dispatch(handIn({ forced: false, path })))}
          >
            {t('examFlow.handInTitle')}
          </Button>
        </>
      }
    >
      <Typography>{t('examFlow.handInConfirm')}</Typography>
      <Typography>{t('examFlow.handInFinal')}</Typography>
    </FormDialog>
  );
}

function OfflineHandInForm({ forced }: { forced: boolean }) {
  const { t } = useTranslation();
  const dispatch = useAppDispatch();
  const disks = useAppSelector((state) => state.device.disks);
  const selectedPath = useAppSelector((state) => state.usb.selectedDiskPath);
  const [busy, run] = useBusy();
  const form = forced ? 'offlineHandInForced' : 'offlineHandInInfo';
  const drives = Object.entries(disks).sort(([, a], [, b]) => a.localeCompare(b));
  const chosen = drives.some(([, path]) => path === selectedPath);
  return (
    <FormDialog
      name={form}
      title={drives.length ? t('examFlow.chooseUsb') : t('examFlow.notHandedInOnline')}
      actions={
        <>
          {!forced && (
            <Button disabled={busy} onClick={() => dispatch(formClosed(form))}>
              {t('examFlow.cancel')}
            </Button>
          )}
          {drives.length > 0 && (
            <Button
              variant="contained"
              disabled={busy || !chosen}
              startIcon={spinner(busy)}
              onClick={() => run(() => dispatch(handInToUsb(form)))}
            >
              {t('examFlow.handInTitle')}
            </Button>
          )}
        </>
      }
    >
      {drives.length ? (
        <List data-testid="usb-drives">
          {drives.map(([id, path]) => (
            <ListItemButton
              key={path}
              selected={path === selectedPath}
              disabled={busy}
              onClick={() => dispatch(usbDiskSelected({ id, path }))}
            >
              <ListItemText primary={path} />
            </ListItemButton>
          ))}
        </List>
      ) : (
        <>
          <Box component="img" src="/guide_start-from-usb.svg" alt="" sx={{ maxHeight: 160, alignSelf: 'center' }} />
          <Typography>{t('examFlow.usbHandInGuide')}</Typography>
          <Stack direction="row" spacing={1} alignItems="center">
            <CircularProgress size={18} />
            <Typography>{t('examFlow.waitingForUsb')}</Typography>
          </Stack>
        </>
      )}
    </FormDialog>
  );
}

export const OfflineHandInInfo = () => <OfflineHandInForm forced={false} />;
export const OfflineHandInForced = () => <OfflineHandInForm forced />;

export function AutoHandInExitAppForm() {
  const { t } = useTranslation();
  const dispatch = useAppDispatch();
  const store = useAppStore();
  const path = useLocation().pathname;
  const timeLeft = useAppSelector((state) => state.timer.timeLeft);
  const hasExamFile = useAppSelector((state) => {
    const examId = state.exam.examDetails?.examId;
    return examId !== undefined && examId in state.usb.exams;
  });
  const [choice, setChoice] = useState<TimeSettings | null>(null);
  const [busy, run] = useBusy();
  const form = 'autoHandInExitAppForm';
  useEffect(() => {
    dispatch(timeSettingsReset());
  }, [dispatch]);
  useEffect(() => {
    if (timeLeft !== null && timeLeft > 0) dispatch(formClosed(form));
  }, [timeLeft, dispatch]);

  const handInNow = () => run(() => dispatch(handIn({ forced: true, path })));
  const save = () => {
    if (!choice || !isTimeChoiceMade(choice)) return;
    dispatch(examTimeSettingsSet(choice));
    dispatch(examDetailsSettingsUpdated({ extendedTimeAccessed: true }));
    dispatch(timeLeftSet(timeAfterChoice(choice, remainingTime(store.getState().timer))));
    dispatch(formClosed(form));
  };
  return (
    <FormDialog
      name={form}
      title={t('examFlow.timeEndedTitle')}
      actions={
        hasExamFile ? (
          <>
            <Button disabled={busy} startIcon={spinner(busy)} onClick={handInNow}>
              {t('examFlow.skipAndHandIn')}
            </Button>
            <Button variant="contained" disabled={busy || !isTimeChoiceMade(choice)} onClick={save}>
              {t('examFlow.save')}
            </Button>
          </>
        ) : (
          <Button variant="contained" disabled={busy} startIcon={spinner(busy)} onClick={handInNow}>
            {t('examFlow.handInTitle')}
          </Button>
        )
      }
    >
      {hasExamFile ? (
        <TimeChoice value={choice} onChange={setChoice} disabled={busy} />
      ) : (
        <>
          <Typography>{t('examFlow.timeLimitReached')}</Typography>
          <Typography>{t('examFlow.needsHandIn')}</Typography>
          <Typography>{t('examFlow.answersNoLongerSaved')}</Typography>
          <Typography>{t('examFlow.moreTime')}</Typography>
        </>
      )}
    </FormDialog>
  );
}
