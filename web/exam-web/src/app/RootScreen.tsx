// Rendered around every route: starts the native services of the whole run when it mounts (the
// launches through a URL among them); above the current route the updater and permission
// overlays and the information bar, below it the dialogs and the errors.

import { useEffect } from 'react';
import { Outlet } from 'react-router';
import { useAppDispatch, useAppSelector } from '../store';
import { ErrorDisplay } from '../screens/ErrorDisplay';
import { InfoBar } from '../screens/InfoBar';
import { ModalForms } from '../screens/ModalForms';
import { PermissionOverlay } from '../screens/PermissionOverlay';
import { UpdaterOverlay } from '../screens/UpdaterOverlay';
import { blockInputs } from './inputBlocking';
import { startRootServices } from './startup';

export function RootScreen() {
  const dispatch = useAppDispatch();
  const version = useAppSelector((state) => state.app.version);
  useEffect(() => dispatch(startRootServices(version)), [dispatch, version]);
  useEffect(() => blockInputs(), []);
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
