// The mark beside an answer editor that tells the student the exam allows spell checking.

import { Box } from '@mui/material';
import { useTranslation } from 'react-i18next';

export function SpellCheckSymbol() {
  const { t } = useTranslation();
  return (
    <Box
      className="spellcheck-symbol"
      role="img"
      aria-label={t('spellcheck.symbol')}
      title={t('spellcheck.symbol')}
      sx={{ fontSize: 11, fontWeight: 'bold', color: 'success.main', border: 1, borderRadius: 1, px: 0.5 }}
    >
      ABC✓
    </Box>
  );
}
