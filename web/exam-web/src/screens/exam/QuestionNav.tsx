// The question navigation: the exam information, then every question in order, marked as
// current, bookmarked and answered. With a locked order only the exam information is clickable.

import { Box, ButtonBase, Typography } from '@mui/material';
import { useTranslation } from 'react-i18next';
import type { OrderItem } from '../../exam/model';
import { useAppSelector } from '../../store';

export function QuestionNav({ onOpen }: { onOpen: (item: OrderItem | null) => void }) {
  const { t } = useTranslation();
  const questions = useAppSelector((state) => state.questions);
  const locked = useAppSelector((state) => state.exam.examDetails?.lockedQuestionOrder ?? false);
  const collapsed = useAppSelector((state) => state.ui.isQuestionNavCollapsed);
  const readability = useAppSelector((state) => state.accessibilityTools.isReadabilityModeActive);
  const current = questions.currentItem;
  const itemSx = (selected: boolean, answered = false) => ({
    display: 'block',
    width: '100%',
    textAlign: 'left',
    p: 1.5,
    borderLeft: 4,
    borderColor: answered ? 'primary.main' : 'transparent',
    bgcolor: selected ? 'action.selected' : 'transparent',
  });
  return (
    <Box
      component="nav"
      id="question-nav"
      className={readability ? 'readabilityMode' : undefined}
      aria-label={t('exam.questions')}
      sx={{
        width: collapsed ? 0 : '12.5rem',
        transition: 'width 0.3s',
        overflowX: 'hidden',
        overflowY: 'auto',
        flexShrink: 0,
        borderRight: collapsed ? 0 : 1,
        borderColor: 'divider',
      }}
    >
      <ButtonBase sx={itemSx(current === null)} aria-current={current === null} onClick={() => onOpen(null)}>
        <Typography sx={{ fontSize: 14 }}>{t('exam.examInformation')}</Typography>
      </ButtonBase>
      {questions.order.map((item) => {
        const base = questions[item.questionType][item.questionId]?.questionBase;
        const selected = current?.questionId === item.questionId;
        return (
          <ButtonBase
            key={item.questionId}
            className="question-nav-item"
            data-question-id={item.questionId}
            data-answered={base?.isAnswered ?? false}
            data-bookmarked={base?.isBookmarked ?? false}
            aria-current={selected}
            disabled={locked}
            sx={itemSx(selected, base?.isAnswered)}
            onClick={() => onOpen(item)}
          >
            <Typography sx={{ fontSize: 14 }}>
              {base?.isBookmarked ? '🔖 ' : ''}
              {base?.title}
            </Typography>
            <Typography sx={{ fontSize: 12, color: 'text.secondary' }}>{base?.about}</Typography>
          </ButtonBase>
        );
      })}
    </Box>
  );
}
