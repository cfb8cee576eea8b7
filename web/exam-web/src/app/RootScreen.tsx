// Rendered around every route: starts the native services of the whole run when it mounts and
// shows the updater overlay above the current route.

import { useEffect } from 'react';
import { Outlet } from 'react-router';
import { useAppDispatch, useAppSelector } from '../store';
import { UpdaterOverlay } from '../screens/UpdaterOverlay';
import { startRootServices } from './startup';

export function RootScreen() {
  const dispatch = useAppDispatch();
  const version = useAppSelector((state) => state.app.version);
  useEffect(() => startRootServices(dispatch, version), [dispatch, version]);
  return (
    <>
      <UpdaterOverlay />
      <Outlet />
    </>
  );
}
