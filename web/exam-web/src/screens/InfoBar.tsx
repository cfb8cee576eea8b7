// The information bar: the connection dot, the battery and the clock.

import { useEffect, useState } from 'react';
import { Box, Stack, Tooltip, Typography } from '@mui/material';
import { useTranslation } from 'react-i18next';
import { useAppSelector } from '../store';
import type { ConnectionStatus } from '../store/connectivity';

const DOT_COLOUR: Record<ConnectionStatus, string> = { STABLE: '#2e7d32', UNSTABLE: '#ed6c02', LOST: '#d32f2f' };
const MINUTE_MS = 60_000;

const clockText = (now: Date) =>
  `${String(now.getHours()).padStart(2, '0')}:${String(now.getMinutes()).padStart(2, '0')}`;

// The local time, updated at each full minute.
function Clock() {
  const [now, setNow] = useState(() => new Date());
  useEffect(() => {
    let timer: ReturnType<typeof setInterval> | undefined;
    const first = setTimeout(
      () => {
        setNow(new Date());
        timer = setInterval(() => setNow(new Date()), MINUTE_MS);
      },
      MINUTE_MS - (Date.now() % MINUTE_MS),
    );
    return () => {
      clearTimeout(first);
      clearInterval(timer);
    };
  }, []);
  return <Typography data-testid="clock">{clockText(now)}</Typography>;
}

function Battery() {
  const battery = useAppSelector((state) => state.device.battery);
  if (!battery) return null;
  const level = Math.round(battery.level);
  return (
    <Stack direction="row" spacing={0.5} alignItems="center" data-testid="battery">
      <Typography>{`${level}%`}</Typography>
      {battery.charging && <Typography aria-label="charging">⚡</Typography>}
      <Box sx={{ width: 24, height: 12, border: '1px solid currentColor', borderRadius: '2px' }}>
        <Box sx={{ width: `${Math.min(Math.max(battery.level, 0), 100)}%`, height: '100%', bgcolor: 'currentColor' }} />
      </Box>
    </Stack>
  );
}

export function InfoBar() {
  const { t } = useTranslation();
  const status = useAppSelector((state) => state.connectivity.connectionStatus);
  return (
    <Stack
      id="info-bar"
      direction="row"
      spacing={2}
      alignItems="center"
      sx={{
        position: 'fixed',
        top: 8,
        right: 16,
        zIndex: 1200,
        px: 1.5,
        py: 0.25,
        borderRadius: 4,
        bgcolor: 'rgba(255, 255, 255, 0.85)',
      }}
    >
      <Tooltip title={t(`connection.${status}`)}>
        <Box
          data-testid="connection"
          data-status={status}
          aria-label={t(`connection.${status}`)}
          sx={{ width: 8, height: 8, borderRadius: '50%', bgcolor: DOT_COLOUR[status] }}
        />
      </Tooltip>
      <Battery />
      <Clock />
    </Stack>
  );
}
