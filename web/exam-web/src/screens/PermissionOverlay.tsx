// On macOS: covers the window until the accessibility and automation permissions have both been
// reported, and while either is missing, with a way to each setting.

import { Box, Button, CircularProgress, Stack, Typography } from '@mui/material';
import { useTranslation } from 'react-i18next';
import { NATIVE_COMMANDS } from '../native/commands';
import { invoke, platform } from '../native/bridge';
import { useAppSelector } from '../store';
import { BRAND } from '../app/theme';

function Permission({ granted, name, command }: { granted: boolean; name: string; command: string }) {
  const { t } = useTranslation();
  return (
    <Stack direction="row" spacing={2} alignItems="center" justifyContent="space-between" sx={{ width: 520 }}>
      <Typography data-permission={name} data-granted={granted}>
        {t(`permissions.${name}${granted ? 'Granted' : 'Missing'}`)}
      </Typography>
      {!granted && (
        <Button variant="contained" onClick={() => void invoke(command)}>
          {t(`permissions.${name}Button`)}
        </Button>
      )}
    </Stack>
  );
}

export function PermissionOverlay() {
  const { t } = useTranslation();
  const { accessibility, automation } = useAppSelector((state) => state.device);
  if (platform() !== 'macos' || (accessibility && automation)) return null;
  const waiting = accessibility === null || automation === null;
  return (
    <Box
      role="dialog"
      data-overlay="permissions"
      aria-label={t('permissions.title')}
      sx={{
        position: 'fixed',
        inset: 0,
        zIndex: (theme) => theme.zIndex.modal,
        bgcolor: BRAND.light,
        display: 'flex',
        flexDirection: 'column',
        alignItems: 'center',
        justifyContent: 'center',
        gap: 3,
      }}
    >
      {waiting ? (
        <CircularProgress aria-label="Loading" />
      ) : (
        <>
          <Typography variant="h2" sx={{ fontSize: 28 }}>
            {t('permissions.title')}
          </Typography>
          <Typography>{t('permissions.text')}</Typography>
          <Permission
            granted={accessibility}
            name="accessibility"
            command={NATIVE_COMMANDS.SECURITY.OPEN_ACCESSIBILITY}
          />
          <Permission granted={automation} name="automation" command={NATIVE_COMMANDS.SECURITY.OPEN_AUTOMATION} />
        </>
      )}
    </Box>
  );
}
