// The time choice of an exam file on a USB drive, shared by the time-up dialog and the
// accessibility settings: "Remove time limit" or "Extend the remaining time with: N minutes",
// and a link that clears the choice.

import { FormControlLabel, Link, Radio, RadioGroup, Stack, TextField, Typography } from '@mui/material';
import { useTranslation } from 'react-i18next';
import type { TimeSettings } from '../../../store/usb';
import { MAX_EXTENSION_MINUTES, extensionMinutes } from './timeChoice';

export interface TimeChoiceProps {
  value: TimeSettings | null;
  onChange: (value: TimeSettings | null) => void;
  disabled?: boolean;
}

export function TimeChoice({ value, onChange, disabled }: TimeChoiceProps) {
  const { t } = useTranslation();
  const choice = value === null ? '' : value.removeTimer ? 'remove' : 'extend';
  const minutes = value && !value.removeTimer ? (value.newTime ?? '') : '';
  const invalid = choice === 'extend' && minutes !== '' && extensionMinutes(minutes) === null;
  return (
    <Stack spacing={1} data-testid="time-choice">
      <RadioGroup
        value={choice}
        onChange={(event) =>
          onChange(
            event.target.value === 'remove'
              ? { removeTimer: true, newTime: null }
              : { removeTimer: false, newTime: '' },
          )
        }
      >
        <FormControlLabel
          value="remove"
          disabled={disabled}
          control={<Radio />}
          label={t('examFlow.removeTimeLimit')}
        />
        <Stack direction="row" alignItems="center" spacing={1}>
          <FormControlLabel
            value="extend"
            disabled={disabled}
            control={<Radio />}
            label={t('examFlow.extendTime')}
            sx={{ mr: 0 }}
          />
          <TextField
            size="small"
            type="number"
            disabled={disabled}
            value={minutes}
            error={invalid}
            inputProps={{ min: 1, max: MAX_EXTENSION_MINUTES, step: 1, 'aria-label': t('examFlow.minutes') }}
            sx={{ width: 110 }}
            onFocus={() => choice !== 'extend' && onChange({ removeTimer: false, newTime: '' })}
            onChange={(event) => onChange({ removeTimer: false, newTime: event.target.value })}
          />
          <Typography>{t('examFlow.minutes')}</Typography>
        </Stack>
      </RadioGroup>
      <Link
        component="button"
        type="button"
        disabled={disabled}
        sx={{ alignSelf: 'flex-start' }}
        onClick={() => onChange(null)}
      >
        {t('examFlow.clearSelection')}
      </Link>
    </Stack>
  );
}
