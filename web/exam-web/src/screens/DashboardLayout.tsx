// The guarded pages: only with a session, under the user bar with the student's name, the
// settings and the logout; the version in the corner.

import { Box, Button, IconButton, Stack, Typography } from '@mui/material';
import { useTranslation } from 'react-i18next';
import { Navigate, Outlet, useLocation } from 'react-router';
import { logOut } from '../app/session';
import { BRAND } from '../app/theme';
import { useAppDispatch, useAppSelector } from '../store';
import { formOpened } from '../store/forms';
import { ReturnToDashboardButton } from '../proctoring/ProctoringCheck';
import { ToolNavBar } from '../tools/ToolNavBar';

export function RequireSession() {
  const authenticated = useAppSelector((state) => state.auth.status === 'AUTHENTICATED');
  return authenticated ? <Outlet /> : <Navigate to="/login" replace />;
}

function UserBar() {
  const { t } = useTranslation();
  const dispatch = useAppDispatch();
  const user = useAppSelector((state) => state.auth.user);
  // Nothing here while an exam starts.
  const starting = useAppSelector((state) => state.exam.status === 'LOADING');
  const onProctoringCheck = useLocation().pathname === '/proctoring-check';
  return (
    <Stack
      id="top-bar"
      direction="row"
      alignItems="center"
      spacing={2}
      sx={{ bgcolor: BRAND.darkBlue, color: '#fff', px: 3, py: 1.5, pr: 28 }}
    >
      <img src="/vornekal_logo_white.svg" alt="Vornekal" height={28} />
      <Box sx={{ flex: 1 }} />
      <IconButton
        disabled={starting}
        aria-label={t('dashboard.userSettings')}
        sx={{ color: '#fff' }}
        onClick={() => dispatch(formOpened('dashboardSettingsForm'))}
      >
        ⚙
      </IconButton>
      <Stack data-testid="user">
        <Typography
          sx={{ fontFamily: 'metrik-medium' }}
        >{`${user?.firstName ?? ''} ${user?.lastName ?? ''}`}</Typography>
        <Typography sx={{ fontSize: 13 }}>{user?.email}</Typography>
      </Stack>
      {onProctoringCheck ? (
        <ReturnToDashboardButton disabled={starting} />
      ) : (
        <Button variant="outlined" color="inherit" disabled={starting} onClick={() => void dispatch(logOut())}>
          {t('dashboard.logout')}
        </Button>
      )}
    </Stack>
  );
}

export function DashboardLayout() {
  const { t } = useTranslation();
  const version = useAppSelector((state) => state.app.version);
  return (
    <Box sx={{ minHeight: '100%', bgcolor: BRAND.light }}>
      <UserBar />
      <ToolNavBar modeSwitch={false} />
      <Outlet />
      <Typography id="version" sx={{ position: 'fixed', right: 16, bottom: 12, fontSize: 13 }}>
        {version && t('app.version', { version })}
      </Typography>
    </Box>
  );
}
