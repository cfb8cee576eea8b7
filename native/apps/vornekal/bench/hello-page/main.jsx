// The start-up bench's reference page: the least a React + MUI page renders.
import { createRoot } from 'react-dom/client';
import { Box, Button, CssBaseline, ThemeProvider, Typography, createTheme } from '@mui/material';

createRoot(document.getElementById('root')).render(
  <ThemeProvider theme={createTheme()}>
    <CssBaseline />
    <Box sx={{ p: 4 }}>
      <Typography variant="h4">Hello</Typography>
      <Button variant="contained">OK</Button>
    </Box>
  </ThemeProvider>,
);
