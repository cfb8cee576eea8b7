// Buttons whose action takes a while: the action runs at most once at a time, and the button shows
// a spinner from the press on, so the student sees at once that something is happening.

import { useState } from 'react';
import { CircularProgress } from '@mui/material';

// Whether the action runs, and the function that runs it unless it is running.
export function useBusy(): [boolean, (work: () => Promise<unknown>) => void] {
  const [busy, setBusy] = useState(false);
  return [
    busy,
    (work) => {
      if (busy) return;
      setBusy(true);
      void work().finally(() => setBusy(false));
    },
  ];
}

// The spinner of a busy button, as its start icon.
export const spinner = (busy: boolean) => (busy ? <CircularProgress size={16} /> : undefined);
