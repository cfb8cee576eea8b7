import { Box, CircularProgress } from '@mui/material';
import { BRAND } from './theme';

// index.html draws the same spinner until the page's code has loaded and this one takes its place.
export function Spinner() {
  return (
    <Box sx={{ height: '100%', display: 'flex', alignItems: 'center', justifyContent: 'center' }}>
      <CircularProgress sx={{ color: BRAND.blue }} aria-label="Loading" />
    </Box>
  );
}
