// The newest modal error as a dialog and the newest alert as a banner; closing one shows the one
// raised before it.

import { Alert, Button, Dialog, DialogActions, DialogContent, DialogTitle } from '@mui/material';
import { useTranslation } from 'react-i18next';
import { useAppDispatch, useAppSelector } from '../store';
import { alertErrorDismissed, modalErrorDismissed, shownAlertError, shownModalError } from '../store/errors';

export function ErrorDisplay() {
  const { t } = useTranslation();
  const dispatch = useAppDispatch();
  const modal = useAppSelector((state) => shownModalError(state.errors));
  const alert = useAppSelector((state) => shownAlertError(state.errors));
  return (
    <>
      <Dialog open={Boolean(modal)} PaperProps={{ sx: { width: '35rem' } }} aria-labelledby="modal-error-title">
        <DialogTitle id="modal-error-title">{t('errors.title')}</DialogTitle>
        <DialogContent data-testid="modal-error">{modal?.message}</DialogContent>
        <DialogActions>
          <Button variant="contained" onClick={() => dispatch(modalErrorDismissed())}>
            {t('errors.close')}
          </Button>
        </DialogActions>
      </Dialog>
      {alert && (
        <Alert
          severity="warning"
          data-testid="alert-error"
          onClose={() => dispatch(alertErrorDismissed())}
          sx={{ position: 'fixed', top: 40, left: '50%', transform: 'translateX(-50%)', zIndex: 1400, minWidth: 480 }}
        >
          {alert.message}
        </Alert>
      )}
    </>
  );
}
