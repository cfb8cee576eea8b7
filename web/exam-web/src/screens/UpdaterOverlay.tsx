// Covers the screen from the start-up update check until the updater is done with it.

import { Box, CircularProgress, Typography } from '@mui/material';
import { useTranslation } from 'react-i18next';
import { useAppSelector } from '../store';
import { BRAND } from '../app/theme';

const STEP_TEXT = {
  checking: 'updater.checking',
  downloading: 'updater.downloading',
  installing: 'updater.installing',
  installed: 'updater.installing',
} as const;

export function UpdaterOverlay() {
  const { t } = useTranslation();
  const step = useAppSelector((state) => state.updater.step);
  if (step === 'dismissed') return null;
  return (
    <Box
      role="dialog"
      data-overlay="updater"
      aria-label={t(STEP_TEXT[step])}
      sx={{
        position: 'fixed',
        inset: 0,
        zIndex: (theme) => theme.zIndex.modal + 1,
        bgcolor: BRAND.darkBlue,
        color: '#fff',
        display: 'flex',
        flexDirection: 'column',
        alignItems: 'center',
        justifyContent: 'center',
        gap: 3,
      }}
    >
      <img src="/vornekal_logo_white.svg" alt="Vornekal" width={220} />
      <CircularProgress sx={{ color: BRAND.yellow }} />
      <Typography>{t(STEP_TEXT[step])}</Typography>
    </Box>
  );
}
