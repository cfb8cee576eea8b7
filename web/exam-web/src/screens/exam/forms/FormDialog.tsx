// The frame of the exam's dialogs: a header, a body and the actions.

import { Dialog, DialogActions, DialogContent, DialogTitle, Stack } from '@mui/material';

export interface FormDialogProps {
  name: string;
  title: string;
  children: React.ReactNode;
  actions?: React.ReactNode;
}

export function FormDialog({ name, title, children, actions }: FormDialogProps) {
  return (
    <Dialog open PaperProps={{ sx: { width: '35rem' } }} aria-labelledby={`${name}-title`} data-form={name}>
      <DialogTitle id={`${name}-title`}>{title}</DialogTitle>
      <DialogContent>
        <Stack spacing={2}>{children}</Stack>
      </DialogContent>
      {actions && <DialogActions>{actions}</DialogActions>}
    </Dialog>
  );
}
