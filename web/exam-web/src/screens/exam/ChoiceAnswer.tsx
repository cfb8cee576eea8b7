// The answer of a single- or multiple-choice question: radio buttons (choosing the chosen option
// again clears it) or check boxes (limited to `maxSelections` when above 0).

import { Box, Checkbox, FormControlLabel, Radio, Typography } from '@mui/material';
import { useTranslation } from 'react-i18next';
import type { ChoiceOption, MultipleChoiceQuestion, OrderItem } from '../../exam/model';
import { logInfo } from '../../native/log';
import { useAppDispatch, useAppSelector } from '../../store';
import { multipleChoiceChosen, singleChoiceChosen } from '../../store/answers';
import { answeredSet } from '../../store/questions';

const NO_OPTION = '0';

export function ChoiceAnswer({ item }: { item: OrderItem }) {
  const { t } = useTranslation();
  const dispatch = useAppDispatch();
  const { questionId } = item;
  const question = useAppSelector((state) =>
    item.questionType === 'singleChoice'
      ? state.questions.singleChoice[questionId]
      : state.questions.multipleChoice[questionId],
  );
  const single = useAppSelector((state) => state.answers.singleChoice[questionId]);
  const multiple = useAppSelector((state) => state.answers.multipleChoice[questionId]);
  if (!question) return null;
  const options: ChoiceOption[] = question.options;

  if (item.questionType === 'singleChoice') {
    const selected = single?.selectedOption ?? NO_OPTION;
    const choose = (optionId: string) => {
      const next = optionId === selected ? NO_OPTION : optionId;
      void logInfo(`SingleChoiceQuestion: ${questionId}. Answer changed to alternative: ${next}.`);
      dispatch(answeredSet({ type: 'singleChoice', questionId, answered: next !== NO_OPTION }));
      dispatch(singleChoiceChosen({ questionId, optionId: next }));
    };
    return (
      <Box role="radiogroup" id="choice-answer" sx={{ display: 'flex', flexDirection: 'column' }}>
        {options.map((option) => (
          <FormControlLabel
            key={option.id}
            label={option.title}
            control={
              <Radio
                checked={selected === option.id}
                onClick={() => choose(option.id)}
                onKeyDown={(event) => {
                  if (event.key === ' ') {
                    event.preventDefault();
                    choose(option.id);
                  }
                }}
              />
            }
          />
        ))}
      </Box>
    );
  }

  const max = Number((question as MultipleChoiceQuestion).maxSelections) || 0;
  const chosen = multiple?.selectedOptions ?? [];
  const toggle = (optionId: string) => {
    const next = chosen.includes(optionId) ? chosen.filter((id) => id !== optionId) : [...chosen, optionId];
    void logInfo(`MultipleChoiceQuestion: ${questionId}. Answer changed to alternatives: ${next.join(' ')}.`);
    dispatch(answeredSet({ type: 'multipleChoice', questionId, answered: next.length > 0 }));
    dispatch(multipleChoiceChosen({ questionId, optionIds: next }));
  };
  return (
    <Box id="choice-answer" sx={{ display: 'flex', flexDirection: 'column' }}>
      {options.map((option) => (
        <FormControlLabel
          key={option.id}
          label={option.title}
          control={
            <Checkbox
              checked={chosen.includes(option.id)}
              disabled={max > 0 && chosen.length >= max && !chosen.includes(option.id)}
              onChange={() => toggle(option.id)}
            />
          }
        />
      ))}
      {max > 0 && <Typography sx={{ fontSize: 13 }}>{`* ${t('exam.onlyAlternatives', { 0: max })}`}</Typography>}
    </Box>
  );
}
