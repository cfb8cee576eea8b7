// Reads the exam files of the USB drives while a screen that shows them is open: at once and
// whenever a drive comes or goes. The disk monitor renames every drive with each report, so
// only a change of the mount paths means a change of drives.

import { useEffect } from 'react';
import { readUsbExams } from '../../../exam/start';
import { useAppDispatch, useAppSelector } from '../../../store';

export function useUsbExamFiles(): void {
  const dispatch = useAppDispatch();
  const drives = useAppSelector((state) => Object.values(state.device.disks).sort().join('\n'));
  useEffect(() => {
    void dispatch(readUsbExams());
  }, [dispatch, drives]);
}
