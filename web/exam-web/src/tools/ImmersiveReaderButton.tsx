// Opens the Immersive Reader for the exam information, the question or the answer, when the exam
// allows it; the web view on screen gives way.

import { IconButton, Tooltip } from '@mui/material';
import ChromeReaderMode from '@mui/icons-material/ChromeReaderMode';
import { useTranslation } from 'react-i18next';
import { useAppDispatch, useAppSelector } from '../store';
import { launchReaderInstead, type ReaderTarget } from './immersiveReader';

export function ImmersiveReaderButton({ target }: { target: ReaderTarget }) {
  const { t } = useTranslation();
  const dispatch = useAppDispatch();
  const allowed = useAppSelector((state) => state.exam.examDetailsSettings?.immersiveReaderAllowed ?? false);
  if (!allowed) return null;
  return (
    <Tooltip title={t('immersiveReader.launch')}>
      <IconButton
        className="immersive-reader-button"
        data-target={target}
        aria-label={t('immersiveReader.launch')}
        onClick={() => void dispatch(launchReaderInstead(target))}
      >
        <ChromeReaderMode />
      </IconButton>
    </Tooltip>
  );
}
