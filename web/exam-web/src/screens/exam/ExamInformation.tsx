// The exam information: title, time limit, the locked-order note, the description and the way
// into the questions.

import { useEffect, useState } from 'react';
import { Box, Button, Typography } from '@mui/material';
import { useTranslation } from 'react-i18next';
import { readLatestQuestion } from '../../exam/localCopies';
import { questionToStart, type OrderItem } from '../../exam/model';
import { useAppSelector } from '../../store';
import { formatDuration } from '../duration';
import { ExamHtml } from './ExamHtml';
import { ImmersiveReaderButton } from '../../tools/ImmersiveReaderButton';

export function ExamInformation({ onOpen }: { onOpen: (item: OrderItem | null) => void }) {
  const { t } = useTranslation();
  const details = useAppSelector((state) => state.exam.examDetails);
  const order = useAppSelector((state) => state.questions.order);
  const [latest, setLatest] = useState<OrderItem | null>(null);
  const locked = details?.lockedQuestionOrder ?? false;
  useEffect(() => {
    if (locked) void readLatestQuestion().then(setLatest);
  }, [locked]);
  if (!details) return null;

  const start = () => onOpen(questionToStart(order, locked, latest));
  return (
    <Box id="exam-information" sx={{ maxWidth: 900, mx: 'auto', display: 'flex', flexDirection: 'column', gap: 2 }}>
      <Box sx={{ display: 'flex', alignItems: 'center', gap: 1 }}>
        <Typography variant="h1" sx={{ fontSize: 32 }}>
          {details.title}
        </Typography>
        <ImmersiveReaderButton target="examInformation" />
      </Box>
      {details.duration > 0 && (
        <Typography>
          {t('exam.timeLimit')} {formatDuration(details.duration)}
        </Typography>
      )}
      {locked && (
        <Box>
          <Typography variant="h3" sx={{ fontSize: 18 }}>
            {t('exam.lockedSequence')}
          </Typography>
          <Typography>{t('exam.lockedSequenceNote')}</Typography>
        </Box>
      )}
      <ExamHtml html={details.descriptionHtml} />
      <Box>
        <Button variant="contained" onClick={start} disabled={order.length === 0}>
          {locked ? t('exam.goToNextQuestion') : t('exam.goToFirstQuestion')}
        </Button>
      </Box>
      <Typography>{t('exam.goodLuck')}</Typography>
      <Box sx={{ display: 'flex', gap: 2, p: 2, bgcolor: 'background.default', borderRadius: 2, alignItems: 'center' }}>
        <img src="/exam_intro_illustration.svg" alt="" width={96} />
        <Box>
          <Typography variant="h3" sx={{ fontSize: 16 }}>
            {t('exam.psst')}
          </Typography>
          <Typography>{t('exam.markTricky')}</Typography>
          <Typography>{t('exam.blueBorder')}</Typography>
        </Box>
      </Box>
    </Box>
  );
}
