import { Box, CircularProgress } from '@mui/material';
import { BRAND } from './theme';

export function Spinner() {
  return (
    <Box sx={{ height: '100%', display: 'flex', alignItems: 'center', justifyContent: 'center' }}>
      <CircularProgress sx={{ color: BRAND.blue }} aria-label="Loading" />
    </Box>
  );
}
