// The dialogs of the open forms that these screens own; the others draw their own.

import { Button, Dialog, DialogActions, DialogContent, DialogTitle } from '@mui/material';
import { useTranslation } from 'react-i18next';
import { changeLanguage } from '../app/session';
import { useAppDispatch, useAppSelector } from '../store';
import { formClosed } from '../store/forms';
import { LanguageChoice } from './WelcomePage';
import { ExamSettingsForm } from './exam/accessibility/ExamSettingsForm';
import { TextToSpeechHelp } from './exam/accessibility/TextToSpeech';
import { EXAM_FORMS } from './exam/forms';
import { PROCTORING_FORMS } from '../proctoring/ProctoringDialogs';

function DashboardSettingsForm() {
  const { t } = useTranslation();
  const dispatch = useAppDispatch();
  const language = useAppSelector((state) => state.app.language);
  return (
    <Dialog open PaperProps={{ sx: { width: '35rem' } }} aria-labelledby="dashboard-settings-title">
      <DialogTitle id="dashboard-settings-title">{t('settings.title')}</DialogTitle>
      <DialogContent sx={{ pt: '8px !important' }}>
        <LanguageChoice value={language} onChange={(chosen) => void dispatch(changeLanguage(chosen))} />
      </DialogContent>
      <DialogActions>
        <Button variant="contained" onClick={() => dispatch(formClosed('dashboardSettingsForm'))}>
          {t('settings.close')}
        </Button>
      </DialogActions>
    </Dialog>
  );
}

const FORMS: Record<string, () => React.ReactElement | null> = {
  dashboardSettingsForm: DashboardSettingsForm,
  examSettingsForm: ExamSettingsForm,
  textToSpeech: TextToSpeechHelp,
  ...EXAM_FORMS,
  ...PROCTORING_FORMS,
};

export function ModalForms() {
  const open = useAppSelector((state) => state.form.open);
  return (
    <>
      {open.map(({ formName }) => {
        const Form = FORMS[formName];
        return Form ? <Form key={formName} /> : null;
      })}
    </>
  );
}
