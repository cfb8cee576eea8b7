// Rendered around every route: starts the native services of the whole run when it mounts and
// handles launches through a URL; above the current route the updater and permission overlays
// and the information bar, below it the dialogs and the errors.

import { useEffect } from 'react';
import { Outlet } from 'react-router';
import { useAppDispatch, useAppSelector } from '../store';
import { ErrorDisplay } from '../screens/ErrorDisplay';
import { InfoBar } from '../screens/InfoBar';
import { ModalForms } from '../screens/ModalForms';
import { PermissionOverlay } from '../screens/PermissionOverlay';
import { UpdaterOverlay } from '../screens/UpdaterOverlay';
import { blockInputs } from './inputBlocking';
import { handleLaunchUrl } from './session';
import { startRootServices } from './startup';

export function RootScreen() {
  const dispatch = useAppDispatch();
  const version = useAppSelector((state) => state.app.version);
  const launchUrls = useAppSelector((state) => state.app.launchUrls);
  useEffect(() => dispatch(startRootServices(version)), [dispatch, version]);
  useEffect(() => blockInputs(), []);
  useEffect(() => {
    void (async () => {
      for (const url of launchUrls ?? []) await dispatch(handleLaunchUrl(url));
    })();
  }, [launchUrls, dispatch]);
  return (
    <>
      <UpdaterOverlay />
      <PermissionOverlay />
      <InfoBar />
      <Outlet />
      <ModalForms />
      <ErrorDisplay />
    </>
  );
}
