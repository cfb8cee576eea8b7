// The exam page of the three exam paths: the top bar, the tool screens, the question navigation
// and the question card. It loads the exam's questions and answers, runs the timer and saves the
// answer on screen every 30 s.

import { useEffect, useLayoutEffect, useRef } from 'react';
import { Box } from '@mui/material';
import { useTranslation } from 'react-i18next';
import { useLocation } from 'react-router';
import { loadAnswers, loadQuestions, openItem, saveCurrentAnswerPeriodically, type ExamPath } from '../../exam/flows';
import { LANGUAGES, languageCode } from '../../i18n';
import { useAppDispatch, useAppSelector, useAppStore } from '../../store';
import { demoExamOpened } from '../../exam/start';
import { timeRanOut } from '../../exam/handIn';
import { hasTimer } from '../../store/exam';
import { LOAD_STATUS } from '../../store/questions';
import { clockEnd, clockNow, clockSettled, clockStarted, clockStopped, timeLeftSet } from '../../store/timer';
import { isSplitScreen } from '../../store/ui';
import { ExamTopBar } from './ExamTopBar';
import { QuestionNav } from './QuestionNav';
import { ExamInformation } from './ExamInformation';
import { QuestionCard } from './QuestionCard';
import { DrawingTool } from './DrawingTool';
import { MATH_KEYBOARD_ID } from './mathField';
import { AudioBar } from './accessibility/AudioBar';
import { useUsbExamFiles } from './forms/useUsbExamFiles';
import { useExamProctoring } from '../../proctoring/examProctoring';
import { ToolNavBar } from '../../tools/ToolNavBar';
import { applyClipboardRules } from '../../tools/clipboard';

const languageName = (code: string): string =>
  Object.entries(LANGUAGES).find(([, candidate]) => candidate === languageCode(code) || candidate === code)?.[0] ??
  'English';

export function ExamPage() {
  const { t, i18n } = useTranslation();
  const dispatch = useAppDispatch();
  const store = useAppStore();
  const path = useLocation().pathname as ExamPath;
  const details = useAppSelector((state) => state.exam.examDetails);
  const currentItem = useAppSelector((state) => state.questions.currentItem);
  // Whether the time runs and whether it is up, not the time itself: the page does not render
  // again every second.
  const running = useAppSelector((state) => state.timer.timeLeft !== null && state.timer.timeLeft > 0);
  const atZero = useAppSelector((state) => state.timer.timeLeft === 0);
  const handInTriggered = useAppSelector((state) => state.exam.isOnlineHandInTriggered);
  // A handed-in exam is over for good: its clock, its saving and its proctoring end with it.
  const handedIn = useAppSelector((state) => state.exam.handedIn);
  const ui = useAppSelector((state) => state.ui);
  const usbAudioAllowed = useAppSelector((state) => !!state.exam.examDetailsSettings?.usbAudioAllowed);
  const loadedFor = useRef<string | null>(null);
  useExamProctoring(path === '/exam' && Boolean(details?.remoteProctoring) && !handedIn);

  // Opening: the demo exam when needed, then questions, then answers (merged with the local copy).
  useEffect(() => {
    const language = languageName(i18n.language);
    void (async () => {
      if (path === '/demo' && !store.getState().exam.examDetails?.isDemoExam) {
        const opened = await demoExamOpened(language);
        if (opened) dispatch(opened);
      }
    })();
  }, [dispatch, store, path, i18n.language]);

  useEffect(() => {
    if (!details || loadedFor.current === details.examId) return;
    loadedFor.current = details.examId;
    // An exam start has loaded them already.
    if (store.getState().questions.status === LOAD_STATUS.SUCCESS) return;
    void (async () => {
      const loaded = await dispatch(loadQuestions(languageName(i18n.language)));
      if (loaded.meta.requestStatus !== 'fulfilled') return;
      await dispatch(loadAnswers());
      if (path !== '/exam') dispatch(timeLeftSet(details.duration));
    })();
  }, [dispatch, store, details, path, i18n.language]);

  // The clock runs while the page shows a timed exam with time left that is not handed in; it wakes
  // the page only when the time runs out, and what shows the time derives it.
  const timed = hasTimer(details);
  const counting = timed && running && !handedIn;
  const end = useAppSelector((state) => clockEnd(state.timer));
  useEffect(() => {
    if (!counting) return;
    dispatch(clockStarted());
    return () => void dispatch(clockStopped());
  }, [dispatch, counting]);
  useEffect(() => {
    if (end === null) return;
    let timer: ReturnType<typeof setTimeout>;
    const wait = () => {
      timer = setTimeout(() => (clockNow() < end ? wait() : dispatch(clockSettled())), end - clockNow());
    };
    wait();
    return () => clearTimeout(timer);
  }, [dispatch, end]);

  // The time running out hands the exam in once; time left again (more time given) re-arms it.
  const timeUp = useRef(false);
  useEffect(() => {
    if (!atZero) timeUp.current = false;
    if (!timed || !atZero || timeUp.current) return;
    timeUp.current = true;
    dispatch(timeRanOut());
  }, [dispatch, timed, atZero]);
  useUsbExamFiles();

  useEffect(() => {
    if (!currentItem || handInTriggered || handedIn) return;
    return dispatch(saveCurrentAnswerPeriodically(currentItem, path));
  }, [dispatch, currentItem, path, handInTriggered, handedIn]);

  useEffect(() => dispatch(applyClipboardRules()), [dispatch]);

  const open = (item: Parameters<typeof openItem>[0]) => void dispatch(openItem(item, path));

  // A question (or the exam information) opens at its top, not where the one before was scrolled.
  const card = useRef<HTMLElement>(null);
  useLayoutEffect(() => {
    card.current?.scrollTo({ top: 0 });
  }, [currentItem]);

  const { primary, secondary } = ui.activeToolsScreens;
  const paneWidth = (mode: string | undefined) => (mode === 'FullScreen' ? '100%' : mode ? '50%' : '0');
  const split = isSplitScreen(ui);
  return (
    <Box
      id="exam-page"
      data-split={split}
      sx={{ height: '100%', display: 'flex', flexDirection: 'column', overflow: 'hidden' }}
    >
      <ExamTopBar />
      {/* Below the top bar: the web view's offset is measured from the ribbon's bottom edge. */}
      {path === '/demo' && (
        <Box id="demo-ribbon" sx={{ bgcolor: 'secondary.main', textAlign: 'center', fontSize: 13, py: 0.25 }}>
          {t('demoExam.ribbon')}
        </Box>
      )}
      <ToolNavBar modeSwitch />
      <Box sx={{ flex: 1, display: 'flex', minHeight: 0 }}>
        <Box id="primary-pane" sx={{ width: paneWidth(primary?.mode), flexShrink: 0 }} />
        <Box sx={{ flex: 1, display: 'flex', minWidth: 0 }}>
          {secondary && (
            <Box
              sx={{
                width: paneWidth(secondary.mode),
                flexShrink: 0,
                overflow: 'auto',
                borderRight: 1,
                borderColor: 'divider',
              }}
            >
              <DrawingTool />
            </Box>
          )}
          {/* Hidden, not removed, under a full-screen drawing: the editor keeps its caret. */}
          <Box sx={{ flex: 1, display: secondary?.mode === 'FullScreen' ? 'none' : 'flex', minWidth: 0 }}>
            <QuestionNav onOpen={open} />
            <Box component="main" ref={card} sx={{ flex: 1, overflow: 'auto', p: 3, minWidth: 0 }}>
              {currentItem ? (
                <QuestionCard key={currentItem.questionId} item={currentItem} onOpen={open} />
              ) : (
                <ExamInformation onOpen={open} />
              )}
            </Box>
          </Box>
        </Box>
      </Box>
      {usbAudioAllowed && <AudioBar />}
      <Box id={MATH_KEYBOARD_ID} sx={{ height: 320, display: 'none', '&.visible': { display: 'block' } }} />
    </Box>
  );
}
