// The proctoring check page: the microphone and the camera with its live picture, then the
// screen-sharing view with the progress of the verification.

import { useEffect, useReducer, useRef } from 'react';
import { Alert, Box, Button, CircularProgress, LinearProgress, Paper, Stack, Typography } from '@mui/material';
import { useTranslation } from 'react-i18next';
import { useNavigate } from 'react-router';
import { languageCode } from '../i18n';
import { openExternalLink } from '../native/externalLinks';
import { useAppDispatch, useAppSelector } from '../store';
import { INITIAL_VIEW, runProctoringCheck, type CheckView, type DeviceStatus } from './check';
import { stopProctoring } from './supervisor';

// The help article on camera and microphone permissions, in a web view over the whole window.
const openMediaHelp = () =>
  void openExternalLink('Media Permissions', import.meta.env.VITE_MEDIA_PERMISSIONS_HELP_URL, 'Domain');

function Device({ device, status }: { device: 'microphone' | 'camera'; status: DeviceStatus }) {
  const { t } = useTranslation();
  const color = status === 'granted' ? 'success.main' : status === 'denied' ? 'error.main' : 'text.secondary';
  return (
    <Stack spacing={0.5} data-testid={`${device}-check`} data-status={status}>
      <Stack direction="row" spacing={1} alignItems="center">
        <Typography sx={{ color, fontFamily: 'metrik-medium', fontSize: 18 }}>{t(`proctoring.${device}`)}</Typography>
        {status === 'checking' && <CircularProgress size={16} aria-label={t('app.loading')} />}
      </Stack>
      {status === 'denied' && (
        <Typography sx={{ color: 'error.main' }}>
          {t(`proctoring.${device}Error`)}{' '}
          <Button variant="text" size="small" sx={{ p: 0, verticalAlign: 'baseline' }} onClick={openMediaHelp}>
            {t('proctoring.helpArticle')}
          </Button>
        </Typography>
      )}
    </Stack>
  );
}

function CameraPicture({ stream }: { stream: MediaStream }) {
  const { t } = useTranslation();
  const video = useRef<HTMLVideoElement>(null);
  useEffect(() => {
    if (video.current) video.current.srcObject = stream;
  }, [stream]);
  return (
    <Box
      component="video"
      ref={video}
      autoPlay
      muted
      playsInline
      aria-label={t('proctoring.cameraPicture')}
      sx={{ width: 320, height: 240, bgcolor: '#000', borderRadius: 1 }}
    />
  );
}

function DevicesView({ view }: { view: CheckView }) {
  const { t } = useTranslation();
  return (
    <Stack spacing={3}>
      <Typography variant="h2" sx={{ fontSize: 24 }}>
        {t('proctoring.title')}
      </Typography>
      <Device device="microphone" status={view.microphone} />
      <Device device="camera" status={view.camera} />
      {view.cameraStream && <CameraPicture stream={view.cameraStream} />}
      {view.sdkFailed && (
        <Alert severity="error" data-testid="proctoring-sdk-error">
          {t('proctoring.sdkError')}
        </Alert>
      )}
    </Stack>
  );
}

function ScreenSharingView({ progress }: { progress: number }) {
  const { t } = useTranslation();
  const language = useAppSelector((state) => languageCode(state.app.language));
  return (
    <Stack spacing={2} data-testid="screen-sharing">
      <img
        src={`/proctoring-instruction-${language}.png`}
        alt={t('proctoring.instructionPicture')}
        style={{ width: '100%', maxWidth: 560, alignSelf: 'center' }}
      />
      <Typography variant="h2" sx={{ fontSize: 24 }}>
        {t('proctoring.aboutToStart')}
      </Typography>
      <Typography variant="h3" sx={{ fontSize: 18 }}>
        {t('proctoring.screenSharingCheck')}
      </Typography>
      <Box>
        {(['step1', 'step2', 'step3'] as const).map((step) => (
          <Typography key={step}>{t(`proctoring.${step}`)}</Typography>
        ))}
      </Box>
      <Typography>{t('proctoring.afterSelecting')}</Typography>
      <Typography>{t('proctoring.goodLuck')}</Typography>
      <Alert severity="warning">{t('proctoring.doNotStop')}</Alert>
      <Stack spacing={1}>
        <Typography>{t('proctoring.verifying')}</Typography>
        <Stack direction="row" spacing={2} alignItems="center">
          <LinearProgress variant="determinate" value={progress} sx={{ flex: 1, height: 8, borderRadius: 4 }} />
          <Typography data-testid="screen-sharing-progress">{`${progress}%`}</Typography>
        </Stack>
      </Stack>
    </Stack>
  );
}

const update = (view: CheckView, change: Partial<CheckView>): CheckView => ({ ...view, ...change });

export function ProctoringCheck() {
  const dispatch = useAppDispatch();
  const navigate = useNavigate();
  const [view, show] = useReducer(update, INITIAL_VIEW);
  useEffect(
    () =>
      dispatch(
        runProctoringCheck({
          show,
          passed: () => void navigate('/exam'),
        }),
      ),
    [dispatch, navigate],
  );
  return (
    <Box sx={{ display: 'flex', justifyContent: 'center', p: 4 }}>
      <Paper sx={{ p: 4, width: '100%', maxWidth: 760 }} data-testid="proctoring-check">
        {view.screenSharing ? <ScreenSharingView progress={view.progress} /> : <DevicesView view={view} />}
      </Paper>
    </Box>
  );
}

// In the user bar on the proctoring check instead of the logout: ends the session and goes back.
export function ReturnToDashboardButton({ disabled }: { disabled: boolean }) {
  const { t } = useTranslation();
  const navigate = useNavigate();
  return (
    <Button
      variant="outlined"
      color="inherit"
      disabled={disabled}
      onClick={() => {
        void stopProctoring();
        void navigate('/');
      }}
    >
      {t('proctoring.returnToDashboard')}
    </Button>
  );
}
