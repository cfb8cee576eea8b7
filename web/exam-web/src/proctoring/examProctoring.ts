// The exam page of a remote-proctored exam keeps watching the session the proctoring check
// started: a report of the wrong screen (or of none) ends the session and leads to the hand-in.

import { useEffect } from 'react';
import { useAppDispatch } from '../store';
import { formOpened } from '../store/forms';
import { currentSupervisor, stopProctoring } from './supervisor';

export function useExamProctoring(remoteProctoring: boolean): void {
  const dispatch = useAppDispatch();
  useEffect(() => {
    const supervisor = remoteProctoring ? currentSupervisor() : null;
    if (!supervisor) return;
    supervisor.on('metrics', ({ s1 }) => {
      if (!(s1 > 0)) return;
      supervisor.off('metrics');
      void stopProctoring();
      dispatch(formOpened('proctoringError'));
    });
    return () => supervisor.off('metrics');
  }, [dispatch, remoteProctoring]);
}
