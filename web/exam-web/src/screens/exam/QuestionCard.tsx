// One question: the tool row (readability, split question, bookmark), the question itself, the
// answer by type and the way to the neighbouring questions.

import { useRef, useState, type PointerEvent as ReactPointerEvent } from 'react';
import {
  Box,
  Button,
  Dialog,
  DialogActions,
  DialogContent,
  DialogTitle,
  ToggleButton,
  Typography,
} from '@mui/material';
import { useTranslation } from 'react-i18next';
import { questionSteps, type AnyQuestion, type OrderItem } from '../../exam/model';
import { logInfo } from '../../native/log';
import { useAppDispatch, useAppSelector } from '../../store';
import { bookmarkToggled } from '../../store/questions';
import { questionSplitterToggled } from '../../store/ui';
import { readabilityModeSet } from '../../store/accessibilityTools';
import { ExamHtml, type ImageSource } from './ExamHtml';
import { ChoiceAnswer } from './ChoiceAnswer';
import { GapInput } from './WordGapAnswer';
import { TextualAnswerView } from './TextualAnswerView';
import { ImmersiveReaderButton } from '../../tools/ImmersiveReaderButton';
import { OnlineResourceCards } from '../../tools/OnlineResources';

function useImageSource(questionId: string): ImageSource {
  const region = useAppSelector((state) => state.app.region);
  const demo = useAppSelector((state) => state.exam.examDetails?.isDemoExam ?? false);
  const images = useAppSelector((state) => state.questions.questionImages[questionId]);
  return { keepOwn: false, images, region: demo ? 'Dev' : region };
}

export function QuestionCard({ item, onOpen }: { item: OrderItem; onOpen: (item: OrderItem | null) => void }) {
  const { t } = useTranslation();
  const dispatch = useAppDispatch();
  const question = useAppSelector((state) => state.questions[item.questionType][item.questionId]) as
    AnyQuestion | undefined;
  const order = useAppSelector((state) => state.questions.order);
  const details = useAppSelector((state) => state.exam.examDetails);
  const splitActive = useAppSelector((state) => state.ui.isQuestionSplitterActive);
  const source = useImageSource(item.questionId);
  const readability = useAppSelector((state) => state.accessibilityTools.isReadabilityModeActive);
  const [confirmNext, setConfirmNext] = useState(false);
  const [splitAt, setSplitAt] = useState(50);
  const row = useRef<HTMLDivElement>(null);
  if (!question) return null;

  const locked = details?.lockedQuestionOrder ?? false;
  const steps = questionSteps(order, item.questionId, locked);
  const base = question.questionBase;
  const wordGap = item.questionType === 'wordGap';
  const split = splitActive && !wordGap;

  const drag = (event: ReactPointerEvent) => {
    const box = row.current?.getBoundingClientRect();
    if (!box || event.buttons === 0) return;
    const left = ((event.clientX - box.left) / box.width) * 100;
    if (left >= 0 && left <= 100) setSplitAt(left);
  };
  const next = () => (steps.confirmNext ? setConfirmNext(true) : onOpen(steps.next));

  const header = (
    <Box>
      <Box sx={{ display: 'flex', alignItems: 'center', gap: 1, mb: 1 }}>
        <Typography variant="h2" sx={{ fontSize: 24 }}>
          {base.title}
        </Typography>
        <ImmersiveReaderButton target="question" />
      </Box>
      <ExamHtml
        id="question-body"
        html={base.bodyHtml}
        wordGap={wordGap}
        source={source}
        renderGap={
          wordGap ? (gapId, width) => <GapInput questionId={item.questionId} gapId={gapId} width={width} /> : undefined
        }
      />
      <OnlineResourceCards resources={base.onlineResources} />
      <Typography
        sx={{ fontSize: 13, color: 'text.secondary' }}
      >{`${t('exam.maxScore')}: ${base.maxScore}`}</Typography>
    </Box>
  );
  const answer =
    item.questionType === 'textual' ? (
      <TextualAnswerView questionId={item.questionId} />
    ) : item.questionType === 'singleChoice' || item.questionType === 'multipleChoice' ? (
      <ChoiceAnswer item={item} />
    ) : null;

  return (
    <Box
      id="question-card"
      className={[readability ? 'readabilityMode' : '', details?.rightToLeft ? 'rtlClass' : ''].join(' ').trim()}
      data-question-id={item.questionId}
      dir={details?.rightToLeft ? 'rtl' : undefined}
      sx={{
        display: 'flex',
        flexDirection: 'column',
        gap: 2,
        '&.readabilityMode': { fontSize: '1.2em', lineHeight: 1.8 },
      }}
    >
      <Box sx={{ display: 'flex', gap: 1, justifyContent: 'flex-end' }}>
        <ToggleButton
          value="readability"
          size="small"
          selected={readability}
          onChange={() => dispatch(readabilityModeSet(!readability))}
        >
          {t('exam.readabilityMode')}
        </ToggleButton>
        {!wordGap && (
          <ToggleButton
            value="split"
            size="small"
            selected={splitActive}
            onChange={() => {
              setSplitAt(50);
              dispatch(questionSplitterToggled());
            }}
          >
            {t('exam.splitQuestion')}
          </ToggleButton>
        )}
        <ToggleButton
          value="bookmark"
          size="small"
          selected={base.isBookmarked}
          onChange={() => {
            dispatch(bookmarkToggled(item));
            void logInfo(`Question ${item.questionId} bookmark is toggled.`);
          }}
        >
          {t('exam.bookmark')}
        </ToggleButton>
      </Box>
      {split ? (
        <Box ref={row} sx={{ display: 'flex', alignItems: 'stretch' }}>
          <Box sx={{ width: `${splitAt}%`, overflow: 'auto', pr: 1 }}>{header}</Box>
          <Box
            role="separator"
            aria-orientation="vertical"
            onPointerMove={drag}
            onPointerDown={(event) => (event.target as Element).setPointerCapture?.(event.pointerId)}
            sx={{ width: 8, cursor: 'col-resize', bgcolor: 'divider', touchAction: 'none' }}
          />
          <Box sx={{ width: `${100 - splitAt}%`, overflow: 'auto', pl: 1 }}>{answer}</Box>
        </Box>
      ) : (
        <>
          {header}
          {answer}
        </>
      )}
      <Box sx={{ display: 'flex', justifyContent: 'space-between', alignItems: 'center', gap: 2, mt: 2 }}>
        {steps.previous === null ? (
          <Button variant="outlined" onClick={() => onOpen(null)}>
            {t('exam.examInformationButton')}
          </Button>
        ) : (
          <Button variant="outlined" onClick={() => onOpen(steps.previous)}>
            {t('exam.previousQuestion')}
          </Button>
        )}
        {steps.next === null ? (
          !locked && <Typography sx={{ maxWidth: 480, fontSize: 14 }}>{t('exam.lastQuestion')}</Typography>
        ) : (
          <Button variant="contained" onClick={next}>
            {t('exam.nextQuestion')}
          </Button>
        )}
      </Box>
      <Dialog open={confirmNext} aria-labelledby="next-question-title">
        <DialogTitle id="next-question-title">{t('exam.areYouSure')}</DialogTitle>
        <DialogContent>{t('exam.cannotReturn')}</DialogContent>
        <DialogActions>
          <Button onClick={() => setConfirmNext(false)}>{t('exam.cancel')}</Button>
          <Button
            variant="contained"
            onClick={() => {
              setConfirmNext(false);
              onOpen(steps.next);
            }}
          >
            {t('exam.goToNextQuestion')}
          </Button>
        </DialogActions>
      </Dialog>
    </Box>
  );
}
