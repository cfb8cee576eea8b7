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
import { EXAM_FILE_PATTERN, NATIVE_COMMANDS } from '../../../native/commands';
import { invoke } from '../../../native/bridge';
import { logInfo } from '../../../native/log';
import { useAppDispatch, useAppSelector, useAppStore, type AppDispatch, type RootState } from '../../../store';
import { permissionsChanged } from '../../../store/exam';
import { chooseKeyboardLayout, getAvailableKeyboardLayouts } from '../../../store/examSettings';
import { formClosed } from '../../../store/forms';
import { timeLeftSet } from '../../../store/timer';
import {
  ACCESSIBILITY_PERMISSIONS,
  accessibilityEditorClosed,
  accessibilityEditorOpened,
  accessibilitySettingChanged,
  accessibilityTimeSettingsSet,
  examTimeSettingsSet,
  type AccessibilityPermissions,
  type TimeSettings,
} from '../../../store/usb';
import { TimeChoice } from '../forms/TimeChoice';
import { isTimeChoiceMade, timeAfterChoice } from '../forms/timeChoice';
import { TextToSpeechSettings } from './TextToSpeech';

const FORM = 'examSettingsForm';

// The exam ids of the exam files on the drives, read when the dialog opens and again with every
// disk report while it is open; null until the first read. A read that fails changes nothing.
function useExamIdsOnDrives(): ReadonlySet<string> | null {
  const disks = useAppSelector((state) => state.device.disks);
  const [ids, setIds] = useState<ReadonlySet<string> | null>(null);
  useEffect(() => {
    let current = true;
    invoke<[string, string][] | null>(NATIVE_COMMANDS.IO.READ_TO_QZE, {
      ids: Object.keys(disks),
      pattern: EXAM_FILE_PATTERN,
    })
      .then((files) => {
        if (current) setIds(new Set((files ?? []).flatMap(([, text]) => examIdOf(text) ?? [])));
      })
      .catch(() => undefined);
    return () => {
      current = false;
    };
  }, [disks]);
  return ids;
}

function examIdOf(text: string): string | null {
  try {
    const examId = JSON.parse(text)?.examDetails?.examId;
    return examId === undefined || examId === null ? null : String(examId);
  } catch {
    return null;
  }
}

function currentPermissions(state: RootState): AccessibilityPermissions {
  const settings = state.exam.examDetailsSettings;
  return Object.fromEntries(
    ACCESSIBILITY_PERMISSIONS.map((key) => [key, !!settings?.[key]]),
  ) as unknown as AccessibilityPermissions;
}

function setPermission(dispatch: AppDispatch, key: keyof AccessibilityPermissions, allowed: boolean) {
  dispatch(accessibilitySettingChanged({ key, allowed }));
  void logInfo(`Accessibility setting: ${key} ${allowed ? 'enabled' : 'disabled'}.`);
}

// The exam's tools and time as the editor holds them.
function save(dispatch: AppDispatch, state: RootState, modifyTime: boolean) {
  const { formAccessibilityTimeSettings: time, ...permissions } =
    state.usb.accessibilitySettingsForm.formAccessibilitySettings;
  dispatch(permissionsChanged(permissions));
  if (modifyTime && time && isTimeChoiceMade(time)) applyTimeChoice(dispatch, state, time);
  void logInfo('Accessibility settings was saved.');
}

function applyTimeChoice(dispatch: AppDispatch, state: RootState, time: TimeSettings) {
  dispatch(examTimeSettingsSet(time));
  dispatch(timeLeftSet(timeAfterChoice(time, state.timer.timeLeft)));
}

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
      onChange={(event) => void chooseKeyboardLayout(dispatch, event.target.value)}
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
    for (const key of ACCESSIBILITY_PERMISSIONS) if (form[key] !== allowed) setPermission(dispatch, key, allowed);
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
              <Checkbox checked={form[key]} onChange={(event) => setPermission(dispatch, key, event.target.checked)} />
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
  const examId = useAppSelector((state) => state.exam.examDetails?.examId);
  const onDrives = useExamIdsOnDrives();
  const fileOnUsb = !!onDrives && examId !== undefined && onDrives.has(examId);
  const [modifyTime, setModifyTime] = useState(false);
  // Whether the drives held the exam's file at the last read; unknown before the first.
  const wasOnUsb = useRef<boolean | null>(null);

  // Every opening starts in the normal form, with the layouts read afresh.
  useEffect(() => {
    dispatch(accessibilityEditorClosed());
    void dispatch(getAvailableKeyboardLayouts());
  }, [dispatch]);

  // Only a drive that arrives while the dialog is open unlocks the editor.
  useEffect(() => {
    if (onDrives === null) return;
    if (fileOnUsb && wasOnUsb.current === false) {
      setModifyTime(false);
      dispatch(accessibilityEditorOpened(currentPermissions(store.getState())));
    }
    wasOnUsb.current = fileOnUsb;
  }, [dispatch, store, onDrives, fileOnUsb]);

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
              save(dispatch, store.getState(), modifyTime);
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
