// What a failure inside a screen that nothing else caught shows, with a way back.

import { useEffect } from 'react';
import { Button, Link, Stack, Typography } from '@mui/material';
import { isRouteErrorResponse, useNavigate, useRouteError } from 'react-router';
import { logError } from '../native/log';

// The support team's address.
export const SUPPORT_EMAIL = 'support@vornekal.example';

function describe(error: unknown): { status?: number; message?: string } {
  if (isRouteErrorResponse(error)) return { status: error.status, message: error.statusText };
  if (error instanceof Error) return { message: error.message };
  return {};
}

export function ErrorScreen() {
  const error = useRouteError();
  const navigate = useNavigate();
  const { status, message } = describe(error);
  useEffect(() => {
    void logError(`Error Boundary: ${message || 'Unknown error'}`);
  }, [message]);
  return (
    <Stack spacing={2} sx={{ p: 8, maxWidth: 720 }} role="alert">
      <Typography variant="h1" sx={{ fontSize: 36 }}>
        Oops! Something Went Wrong.
      </Typography>
      <Typography>We're sorry, but something unexpected happened.</Typography>
      <Typography>
        Our team has been alerted, and we're working on resolving the issue as quickly as possible.
      </Typography>
      {status !== undefined && <Typography>{`Error code is "${status}"`}</Typography>}
      {message && <Typography>{`Error message is "${message}"`}</Typography>}
      <Button variant="contained" sx={{ alignSelf: 'flex-start' }} onClick={() => navigate(-1)}>
        Go back
      </Button>
      <Typography>
        Need assistance? Reach out to our support team at <Link href={`mailto:${SUPPORT_EMAIL}`}>{SUPPORT_EMAIL}</Link>.
      </Typography>
    </Stack>
  );
}
