import { createTheme } from '@mui/material/styles';

export const BRAND = { darkBlue: '#0b2545', blue: '#1f4e8c', yellow: '#f2b705', light: '#f5f7fb' } as const;

export const theme = createTheme({
  palette: {
    primary: { main: BRAND.blue, dark: BRAND.darkBlue },
    secondary: { main: BRAND.yellow },
    background: { default: BRAND.light },
    text: { primary: BRAND.darkBlue },
  },
  typography: {
    fontFamily: "'metrik-regular', system-ui, sans-serif",
    h1: { fontFamily: "'metrik-bold', system-ui, sans-serif", fontWeight: 700 },
    h2: { fontFamily: "'metrik-bold', system-ui, sans-serif", fontWeight: 700 },
    h3: { fontFamily: "'metrik-medium', system-ui, sans-serif", fontWeight: 500 },
    button: { fontFamily: "'metrik-medium', system-ui, sans-serif", fontWeight: 500, textTransform: 'none' },
  },
  shape: { borderRadius: 8 },
});
