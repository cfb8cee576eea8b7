import { CssBaseline, ThemeProvider } from '@mui/material';
import { I18nextProvider } from 'react-i18next';
import { Navigate, RouterProvider, createBrowserRouter } from 'react-router';
import { i18n } from '../i18n';
import { WelcomePage } from '../screens/WelcomePage';
import { ExamPage } from '../screens/exam/ExamPage';
import { RootScreen } from './RootScreen';
import { theme } from './theme';

// Without credentials every path leads to the login page.
const router = createBrowserRouter([
  {
    element: <RootScreen />,
    children: [
      { path: '/login', element: <WelcomePage /> },
      ...['/exam', '/usb', '/demo'].map((path) => ({ path, element: <ExamPage /> })),
      { path: '*', element: <Navigate to="/login" replace /> },
    ],
  },
]);

export function App() {
  return (
    <I18nextProvider i18n={i18n}>
      <ThemeProvider theme={theme}>
        <CssBaseline />
        <RouterProvider router={router} />
      </ThemeProvider>
    </I18nextProvider>
  );
}
