import { lazy, Suspense } from 'react';
import { CssBaseline, ThemeProvider } from '@mui/material';
import { I18nextProvider } from 'react-i18next';
import { Navigate, RouterProvider, createBrowserRouter } from 'react-router';
import { i18n } from '../i18n';
import { Dashboard } from '../screens/Dashboard';
import { DashboardLayout, RequireSession } from '../screens/DashboardLayout';
import { ErrorScreen } from '../screens/ErrorScreen';
import { WelcomePage } from '../screens/WelcomePage';
import { ProctoringCheck } from '../proctoring/ProctoringCheck';
import { RootScreen } from './RootScreen';
import { Spinner } from './Spinner';
import { theme } from './theme';

// The exam page and what only it uses (the editors, the math input and typesetting, the drawing
// canvas) load when it is first opened: the login page and the dashboard start without them.
const ExamPage = lazy(() => import('../screens/exam/ExamPage').then(({ ExamPage }) => ({ default: ExamPage })));
const examPage = (
  <Suspense fallback={<Spinner />}>
    <ExamPage />
  </Suspense>
);

// The dashboard needs a session; without one, it and every unknown path lead to the login page.
const router = createBrowserRouter([
  {
    element: <RootScreen />,
    errorElement: <ErrorScreen />,
    children: [
      { path: '/login', element: <WelcomePage /> },
      ...['/exam', '/usb', '/demo'].map((path) => ({ path, element: examPage })),
      {
        element: <RequireSession />,
        children: [
          {
            element: <DashboardLayout />,
            children: [
              { path: '/', element: <Dashboard /> },
              { path: '/proctoring-check', element: <ProctoringCheck /> },
            ],
          },
        ],
      },
      { path: '*', element: <Navigate to="/" replace /> },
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
