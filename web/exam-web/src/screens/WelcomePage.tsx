// The first screen: the welcome pane beside the picture, with the version in the corner.

import { Box, Typography } from '@mui/material';
import { useTranslation } from 'react-i18next';
import { useAppSelector } from '../store';
import { BRAND } from '../app/theme';

export function WelcomePage() {
  const { t } = useTranslation();
  const version = useAppSelector((state) => state.app.version);
  return (
    <Box sx={{ height: '100%', display: 'flex', bgcolor: BRAND.light }}>
      <Box
        component="main"
        sx={{ flex: '0 0 42%', display: 'flex', flexDirection: 'column', justifyContent: 'center', px: 8, gap: 2 }}
      >
        <img src="/vornekal_logo_darkblue.svg" alt="Vornekal" width={240} />
        <Typography variant="h1" sx={{ fontSize: 40, mt: 4 }}>
          {t('welcome.title')}
        </Typography>
        <Typography sx={{ fontSize: 18 }}>{t('welcome.subtitle')}</Typography>
      </Box>
      <Box
        component="img"
        src="/composition_shapes_05.svg"
        alt=""
        sx={{ flex: 1, minWidth: 0, height: '100%', objectFit: 'cover' }}
      />
      <Typography
        id="version"
        sx={{ position: 'fixed', right: 16, bottom: 12, fontSize: 13, fontFamily: 'titillium-regular', color: '#fff' }}
      >
        {version && t('app.version', { version })}
      </Typography>
    </Box>
  );
}
