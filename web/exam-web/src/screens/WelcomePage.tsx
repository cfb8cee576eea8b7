// The welcome and login page: the welcome pane on the left, and on the right the login, the
// settings (region and language) or the tools, with the version in the corner.

import { useEffect, useRef, useState, type FormEvent } from 'react';
import {
  Box,
  Button,
  Checkbox,
  CircularProgress,
  FormControlLabel,
  IconButton,
  Link,
  MenuItem,
  Stack,
  TextField,
  ToggleButton,
  ToggleButtonGroup,
  Typography,
} from '@mui/material';
import { useTranslation } from 'react-i18next';
import { useNavigate } from 'react-router';
import { BRAND } from '../app/theme';
import { applyStoredSettings, changeLanguage, changeRegion, openDemoExam, submitLogin } from '../app/session';
import { regionHost, type Region } from '../backend/client';
import { LANGUAGES, type LanguageName } from '../i18n';
import { openLink } from '../tools/webViewFlows';
import { ToolNavBarBelow } from '../tools/ToolNavBar';
import { useAppDispatch, useAppSelector } from '../store';
import { formOpened } from '../store/forms';

type Pane = 'login' | 'settings' | 'tools';

const FEATURE_COUNT = 4;
const FEATURE_ROTATION_MS = 10_000;
// The regions the student may choose.
const OFFERED_REGIONS: Region[] = ['EU', 'US'];

// The backend's web application of the region.
const webApplication = (region: Region) => `https://app.${regionHost[region]}.${import.meta.env.VITE_BACKEND_DOMAIN}/`;

function WelcomePane() {
  const { t } = useTranslation();
  const dispatch = useAppDispatch();
  const [feature, setFeature] = useState(0);
  useEffect(() => {
    const timer = setInterval(() => setFeature((shown) => (shown + 1) % FEATURE_COUNT), FEATURE_ROTATION_MS);
    return () => clearInterval(timer);
  }, []);
  return (
    <Stack component="main" spacing={2} sx={{ flex: '0 0 42%', justifyContent: 'center', px: 8 }}>
      <img src="/vornekal_logo_darkblue.svg" alt="Vornekal" width={240} />
      <Typography variant="h1" sx={{ fontSize: 40, pt: 3 }}>
        {t('welcome.title')}
      </Typography>
      <Typography sx={{ fontSize: 18 }}>{t('welcome.subtitle')}</Typography>
      <Link
        component="button"
        sx={{ alignSelf: 'flex-start' }}
        onClick={() =>
          void dispatch(
            openLink(
              'knowledge-center',
              t('webView.knowledgeCenter'),
              import.meta.env.VITE_KNOWLEDGE_CENTER_URL,
              'Domain',
            ),
          )
        }
      >
        {t('welcome.knowledgeCenter')}
      </Link>
      <Typography sx={{ pt: 3, fontFamily: 'metrik-medium' }}>{t('welcome.highlighted')}</Typography>
      {/* Every feature takes the same cell, so the cell is as tall as the longest and the centred
          column does not move when a shorter or longer one comes. */}
      <Box sx={{ display: 'grid', alignItems: 'start' }}>
        {Array.from({ length: FEATURE_COUNT }, (_, index) => (
          <Typography
            key={index}
            data-testid={index === feature ? 'feature' : undefined}
            aria-hidden={index !== feature}
            sx={{ gridArea: '1 / 1', visibility: index === feature ? 'visible' : 'hidden' }}
          >
            {t(`welcome.features.${index}`)}
          </Typography>
        ))}
      </Box>
    </Stack>
  );
}

function LoginPane() {
  const { t } = useTranslation();
  const dispatch = useAppDispatch();
  const loading = useAppSelector((state) => state.auth.status === 'LOADING');
  const loginError = useAppSelector((state) => state.form.loginError);
  const region = useAppSelector((state) => state.app.region);
  const [email, setEmail] = useState('');
  const [password, setPassword] = useState('');
  const [stayLoggedIn, setStayLoggedIn] = useState(false);
  const submit = (event: FormEvent) => {
    event.preventDefault();
    void dispatch(submitLogin({ email, password, stayLoggedIn }));
  };
  return (
    <Stack component="form" spacing={2} onSubmit={submit} aria-label={t('login.submit')}>
      <TextField label={t('login.email')} type="email" value={email} onChange={(e) => setEmail(e.target.value)} />
      <TextField
        label={t('login.password')}
        type="password"
        value={password}
        onChange={(e) => setPassword(e.target.value)}
      />
      <Stack direction="row" alignItems="center" justifyContent="space-between">
        <FormControlLabel
          control={<Checkbox checked={stayLoggedIn} onChange={(e) => setStayLoggedIn(e.target.checked)} />}
          label={t('login.stayLoggedIn')}
        />
        <Link
          component="button"
          type="button"
          onClick={() =>
            void dispatch(
              openLink(
                'forgot-password',
                t('webView.forgotPassword'),
                `${webApplication(region)}app#/forgot-password`,
                'SinglePage',
              ),
            )
          }
        >
          {t('login.forgotPassword')}
        </Link>
      </Stack>
      <Button type="submit" variant="contained" size="large" disabled={loading}>
        {loading ? <CircularProgress size={24} aria-label="Loading" /> : t('login.submit')}
      </Button>
      <Typography color="error" data-testid="login-error" sx={{ minHeight: 24 }}>
        {loginError}
      </Typography>
      <Typography sx={{ fontSize: 13 }}>
        {t('login.dataNotice')}{' '}
        <Link
          component="button"
          type="button"
          onClick={() =>
            void dispatch(
              openLink('privacy-policy', t('webView.privacyPolicy'), import.meta.env.VITE_PRIVACY_POLICY_URL, 'Domain'),
            )
          }
        >
          {t('login.privacy')}
        </Link>
      </Typography>
    </Stack>
  );
}

function SettingsPane() {
  const { t } = useTranslation();
  const dispatch = useAppDispatch();
  const { region, language } = useAppSelector((state) => state.app);
  return (
    <Stack spacing={3}>
      <Typography variant="h2" sx={{ fontSize: 24 }}>
        {t('settings.title')}
      </Typography>
      <Stack spacing={1}>
        <Typography>{t('settings.region')}</Typography>
        <ToggleButtonGroup
          exclusive
          value={region}
          aria-label={t('settings.region')}
          onChange={(_, chosen: Region | null) => chosen && chosen !== region && void dispatch(changeRegion(chosen))}
        >
          {OFFERED_REGIONS.map((offered) => (
            <ToggleButton key={offered} value={offered}>
              {offered}
            </ToggleButton>
          ))}
        </ToggleButtonGroup>
      </Stack>
      <LanguageChoice value={language} onChange={(chosen) => void dispatch(changeLanguage(chosen))} />
    </Stack>
  );
}

export function LanguageChoice({ value, onChange }: { value: LanguageName; onChange: (name: LanguageName) => void }) {
  const { t } = useTranslation();
  return (
    <TextField
      select
      label={t('settings.language')}
      value={value}
      onChange={(event) => onChange(event.target.value as LanguageName)}
    >
      {Object.keys(LANGUAGES).map((name) => (
        <MenuItem key={name} value={name}>
          {name}
        </MenuItem>
      ))}
    </TextField>
  );
}

function ToolsPane() {
  const { t } = useTranslation();
  const dispatch = useAppDispatch();
  return (
    <Stack spacing={2}>
      <Typography variant="h2" sx={{ fontSize: 24 }}>
        {t('tools.title')}
      </Typography>
      <Button variant="outlined" onClick={() => dispatch(formOpened('startUsbExamForm'))}>
        {t('tools.usb')}
      </Button>
      <Button variant="outlined" onClick={() => void dispatch(openDemoExam())}>
        {t('tools.demo')}
      </Button>
    </Stack>
  );
}

export function WelcomePage() {
  const { t } = useTranslation();
  const dispatch = useAppDispatch();
  const navigate = useNavigate();
  const version = useAppSelector((state) => state.app.version);
  const { region, language, launchChecked, launchUrls } = useAppSelector((state) => state.app);
  const authenticated = useAppSelector((state) => state.auth.status === 'AUTHENTICATED');
  const [pane, setPane] = useState<Pane>('login');
  // The stored settings are applied once, when the launch links have been checked.
  const storedApplied = useRef(false);

  // Only the login page leads to the dashboard on a login; a token refresh elsewhere stays put.
  useEffect(() => {
    if (authenticated) navigate('/', { replace: true });
  }, [authenticated, navigate]);

  useEffect(() => {
    if (!launchChecked || storedApplied.current) return;
    storedApplied.current = true;
    if (!launchUrls && !authenticated) void dispatch(applyStoredSettings());
  }, [launchChecked, launchUrls, authenticated, dispatch]);

  const toggle = (target: Pane) => setPane((shown) => (shown === target ? 'login' : target));
  return (
    <Box sx={{ height: '100%', display: 'flex', bgcolor: BRAND.light }}>
      <ToolNavBarBelow elementId="info-bar" />
      <WelcomePane />
      <Box sx={{ flex: 1, minWidth: 0, position: 'relative', display: 'flex', alignItems: 'center' }}>
        <Box
          component="img"
          src="/composition_shapes_05.svg"
          alt=""
          sx={{ position: 'absolute', inset: 0, width: '100%', height: '100%', objectFit: 'cover' }}
        />
        <Box
          sx={{ position: 'relative', mx: 'auto', width: 420, bgcolor: '#fff', borderRadius: 2, p: 4, boxShadow: 3 }}
        >
          <Stack direction="row" justifyContent="space-between" alignItems="center" sx={{ mb: 3 }}>
            <Link component="button" data-testid="settings-toggle" onClick={() => toggle('settings')}>
              {`${region} · ${language}`}
            </Link>
            <IconButton aria-label={t('login.tools')} onClick={() => toggle('tools')}>
              <Box component="img" src="/usb-device.svg" alt="" sx={{ width: 24, height: 24 }} />
            </IconButton>
          </Stack>
          {pane === 'login' && <LoginPane />}
          {pane === 'settings' && <SettingsPane />}
          {pane === 'tools' && <ToolsPane />}
        </Box>
      </Box>
      <Typography
        id="version"
        sx={{ position: 'fixed', right: 16, bottom: 12, fontSize: 13, fontFamily: 'titillium-regular', color: '#fff' }}
      >
        {version && t('app.version', { version })}
      </Typography>
    </Box>
  );
}
