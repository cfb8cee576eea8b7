// The exam settings dialog ("examSettingsForm"): text-to-speech, the keyboard layout and a note on
// the accessibility settings. When, while it is open, a USB drive with the current exam's file
// arrives, it becomes the accessibility editor, in which the instructor changes the exam's tools
// and its time.

import { useEffect, useRef, useState } from 'react';
import {
  Box,
  Button,
  Checkbox,
  Dialog,
  DialogActions,
  DialogContent,
  DialogTitle,
  FormControlLabel,
  FormGroup,
  MenuItem,
  TextField,
  Typography,
} from '@mui/material';
import { useTranslation } from 'react-i18next';
import { logInfo } from '../../../native/log';
import { useAppDispatch, useAppSelector, useAppStore, type AppThunk, type RootState } from '../../../store';
import { examDetailsSettingsUpdated } from '../../../store/exam';
import { chooseKeyboardLayout, getAvailableKeyboardLayouts } from '../../../store/examSettings';
import { formClosed } from '../../../store/forms';
import { remainingTime, timeLeftSet } from '../../../store/timer';
import {
  ACCESSIBILITY_PERMISSIONS,
  accessibilityEditorClosed,
  accessibilityEditorOpened,
  accessibilitySettingChanged,
  accessibilityTimeSettingsSet,
  examTimeSettingsSet,
  type AccessibilityPermissions,
} from '../../../store/usb';
import { TimeChoice } from '../forms/TimeChoice';
import { isTimeChoiceMade, timeAfterChoice } from '../forms/timeChoice';
import { TextToSpeechSettings } from './TextToSpeech';

const FORM = 'examSettingsForm';

// The exam page reads the exam files of the drives whenever a drive comes or goes.
const examFileOnUsb = (state: RootState): boolean => {
  const examId = state.exam.examDetails?.examId;
  return examId !== undefined && examId in state.usb.exams;
};

function currentPermissions(state: RootState): AccessibilityPermissions {
  const settings = state.exam.examDetailsSettings;
  return Object.fromEntries(
    ACCESSIBILITY_PERMISSIONS.map((key) => [key, !!settings?.[key]]),
  ) as unknown as AccessibilityPermissions;
}

const setPermission =
  (key: keyof AccessibilityPermissions, allowed: boolean): AppThunk =>
  (dispatch) => {
    dispatch(accessibilitySettingChanged({ key, allowed }));
    void logInfo(`Accessibility setting: ${key} ${allowed ? 'enabled' : 'disabled'}.`);
  };

// The exam's tools and time as the editor holds them.
const save =
  (modifyTime: boolean): AppThunk =>
  (dispatch, getState) => {
    const state = getState();
    const { formAccessibilityTimeSettings: time, ...permissions } =
      state.usb.accessibilitySettingsForm.formAccessibilitySettings;
    dispatch(examDetailsSettingsUpdated(permissions));
    if (modifyTime && time && isTimeChoiceMade(time)) {
      dispatch(examTimeSettingsSet(time));
      dispatch(timeLeftSet(timeAfterChoice(time, remainingTime(state.timer))));
    }
    void logInfo('Accessibility settings was saved.');
  };

function KeyboardLayoutChoice() {
  const { t } = useTranslation();
  const dispatch = useAppDispatch();
  const layouts = useAppSelector((state) => state.examSettings.keyboardLayoutMap);
  const entries = Object.values(layouts);
  if (entries.length === 0) return null;
  const active = entries.find((layout) => layout.isActive)?.id ?? '';
  return (
    <TextField
      select
      id="keyboard-layout"
      label={t('examSettings.keyboardLayout')}
      value={active}
      onChange={(event) => void dispatch(chooseKeyboardLayout(event.target.value))}
    >
      {entries.map((layout) => (
        <MenuItem key={layout.id} value={layout.id}>
          {layout.layout}
        </MenuItem>
      ))}
    </TextField>
  );
}

function AccessibilityEditor({
  modifyTime,
  onModifyTime,
}: {
  modifyTime: boolean;
  onModifyTime: (on: boolean) => void;
}) {
  const { t } = useTranslation();
  const dispatch = useAppDispatch();
  const form = useAppSelector((state) => state.usb.accessibilitySettingsForm.formAccessibilitySettings);
  const setAll = (allowed: boolean) => {
    for (const key of ACCESSIBILITY_PERMISSIONS) if (form[key] !== allowed) dispatch(setPermission(key, allowed));
    onModifyTime(allowed);
  };
  return (
    <Box id="accessibility-editor">
      <Box sx={{ display: 'flex', gap: 1, mb: 1 }}>
        <Button onClick={() => setAll(true)}>{t('examSettings.selectAll')}</Button>
        <Button onClick={() => setAll(false)}>{t('examSettings.deselectAll')}</Button>
      </Box>
      <FormGroup>
        {ACCESSIBILITY_PERMISSIONS.map((key) => (
          <FormControlLabel
            key={key}
            label={t(`examSettings.${key}`)}
            control={
              <Checkbox checked={form[key]} onChange={(event) => dispatch(setPermission(key, event.target.checked))} />
            }
          />
        ))}
        <FormControlLabel
          label={t('examSettings.modifyTime')}
          control={<Checkbox checked={modifyTime} onChange={(event) => onModifyTime(event.target.checked)} />}
        />
      </FormGroup>
      {modifyTime && (
        <Box sx={{ pl: 4 }}>
          <TimeChoice
            value={form.formAccessibilityTimeSettings}
            onChange={(time) => dispatch(accessibilityTimeSettingsSet(time))}
          />
        </Box>
      )}
    </Box>
  );
}

export function ExamSettingsForm() {
  const { t } = useTranslation();
  const dispatch = useAppDispatch();
  const store = useAppStore();
  const editing = useAppSelector((state) => state.usb.accessibilitySettingsForm.isEditableAccessibilitySettings);
  const ttsAllowed = useAppSelector((state) => !!state.exam.examDetailsSettings?.textToSpeechAllowed);
  const fileOnUsb = useAppSelector(examFileOnUsb);
  const [modifyTime, setModifyTime] = useState(false);
  const wasOnUsb = useRef(fileOnUsb);

  // Every opening starts in the normal form, with the layouts read afresh.
  useEffect(() => {
    dispatch(accessibilityEditorClosed());
    void dispatch(getAvailableKeyboardLayouts());
  }, [dispatch]);

  // Only a drive that arrives while the dialog is open unlocks the editor.
  useEffect(() => {
    if (fileOnUsb && !wasOnUsb.current) {
      setModifyTime(false);
      dispatch(accessibilityEditorOpened(currentPermissions(store.getState())));
    }
    wasOnUsb.current = fileOnUsb;
  }, [dispatch, store, fileOnUsb]);

  const close = () => dispatch(formClosed(FORM));
  return (
    <Dialog open onClose={close} PaperProps={{ sx: { width: '35rem' } }} aria-labelledby="exam-settings-title">
      <DialogTitle id="exam-settings-title">
        {editing ? t('examSettings.accessibilityTitle') : t('examSettings.title')}
      </DialogTitle>
      <DialogContent sx={{ display: 'flex', flexDirection: 'column', gap: 3, pt: '8px !important' }}>
        {editing ? (
          fileOnUsb ? (
            <AccessibilityEditor modifyTime={modifyTime} onModifyTime={setModifyTime} />
          ) : (
            <Typography id="accessibility-drive-gone">{t('examSettings.driveGone')}</Typography>
          )
        ) : (
          <>
            {ttsAllowed && <TextToSpeechSettings />}
            <KeyboardLayoutChoice />
            <Box>
              <Typography sx={{ fontWeight: 'bold' }}>{t('examSettings.accessibility')}</Typography>
              <Typography>{t('examSettings.accessibilityNote')}</Typography>
            </Box>
          </>
        )}
      </DialogContent>
      <DialogActions>
        <Button onClick={close}>{t('examSettings.close')}</Button>
        {editing && fileOnUsb && (
          <Button
            variant="contained"
            onClick={() => {
              dispatch(save(modifyTime));
              close();
            }}
          >
            {t('examSettings.save')}
          </Button>
        )}
      </DialogActions>
    </Dialog>
  );
}
