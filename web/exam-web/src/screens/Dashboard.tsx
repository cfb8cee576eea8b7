// The dashboard: finding an exam, the USB and demo cards, the student's active exams, and the
// selected exam's details with its start button.

import { useEffect, useRef, useState } from 'react';
import {
  Box,
  Button,
  Card,
  CardContent,
  IconButton,
  List,
  ListItemButton,
  ListItemText,
  Skeleton,
  Stack,
  TextField,
  Typography,
} from '@mui/material';
import { useTranslation } from 'react-i18next';
import { formatDuration } from './duration';
import { checkVersion, findExam, loadActiveExams, showExam, startSelectedExam } from '../app/session';
import type { ActiveExamItem } from '../backend/calls';
import { logInfo } from '../native/log';
import { ToolIcon } from '../tools/icons';
import { openTool } from '../tools/ExternalTools';
import { useAppDispatch, useAppSelector } from '../store';
import { DEMO_EXAM, type ExamDetails } from '../store/exam';
import { formOpened } from '../store/forms';

// The exam statuses of the backend.
const STATUS = { NOT_READY: 1, SOON: 2, READY: 3, STARTED: 4, HANDED_IN: 5 } as const;

const STATUS_TEXT: Record<number, string> = {
  [STATUS.NOT_READY]: 'dashboard.availableFrom',
  [STATUS.SOON]: 'dashboard.availableIn',
  [STATUS.READY]: 'dashboard.notStarted',
  [STATUS.STARTED]: 'dashboard.started',
  [STATUS.HANDED_IN]: 'dashboard.handedIn',
};

const START_TEXT: Record<number, string> = {
  [STATUS.NOT_READY]: 'dashboard.startExam',
  [STATUS.SOON]: 'dashboard.startExam',
  [STATUS.READY]: 'dashboard.startExam',
  [STATUS.STARTED]: 'dashboard.continueExam',
  [STATUS.HANDED_IN]: 'dashboard.reopenExam',
};

// Local time as "2025-04-01 09:05".
export function startTimeText(iso: string | null): string {
  if (!iso) return '';
  const time = new Date(iso);
  const two = (value: number) => String(value).padStart(2, '0');
  return `${time.getFullYear()}-${two(time.getMonth() + 1)}-${two(time.getDate())} ${two(time.getHours())}:${two(time.getMinutes())}`;
}

function Column({ children }: { children: React.ReactNode }) {
  return <Stack spacing={3}>{children}</Stack>;
}

function FindExamCard() {
  const { t } = useTranslation();
  const dispatch = useAppDispatch();
  const dashboardError = useAppSelector((state) => state.form.dashboardError);
  const [examId, setExamId] = useState('');
  const find = () => examId.trim() && void dispatch(findExam(examId));
  return (
    <Card>
      <CardContent component={Stack} spacing={2}>
        <Typography variant="h3" sx={{ fontSize: 20 }}>
          {t('dashboard.findExam')}
        </Typography>
        <TextField
          label={t('dashboard.examId')}
          value={examId}
          onChange={(event) => setExamId(event.target.value)}
          onKeyDown={(event) => event.key === 'Enter' && find()}
          helperText={dashboardError}
          error={Boolean(dashboardError)}
        />
        <Button variant="contained" disabled={!examId.trim()} onClick={find}>
          {t('dashboard.find')}
        </Button>
      </CardContent>
    </Card>
  );
}

function UsbCard() {
  const { t } = useTranslation();
  const dispatch = useAppDispatch();
  return (
    <Card>
      <CardContent component={Stack} spacing={2}>
        <Typography variant="h3" sx={{ fontSize: 20 }}>
          {t('dashboard.usbTitle')}
        </Typography>
        <Typography>{t('dashboard.usbText')}</Typography>
        <Button variant="outlined" onClick={() => dispatch(formOpened('startUsbExamForm'))}>
          {t('dashboard.usbButton')}
        </Button>
      </CardContent>
    </Card>
  );
}

function DemoCard() {
  const { t } = useTranslation();
  const dispatch = useAppDispatch();
  const selected = useAppSelector((state) => state.exam.selectedActiveExamId === DEMO_EXAM.examId);
  return (
    <Card>
      <CardContent component={Stack} spacing={1}>
        <Typography variant="h3" sx={{ fontSize: 20 }}>
          {t('dashboard.demoTitle')}
        </Typography>
        <Typography>{t('dashboard.demoText')}</Typography>
        <ListItemButton selected={selected} onClick={() => void dispatch(showExam(DEMO_EXAM))}>
          <ListItemText primary={t('dashboard.demoItem')} />
        </ListItemButton>
      </CardContent>
    </Card>
  );
}

function ExamItem({ exam, selected }: { exam: ActiveExamItem; selected: boolean }) {
  const { t } = useTranslation();
  const dispatch = useAppDispatch();
  const item = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (selected) item.current?.scrollIntoView?.({ behavior: 'smooth', block: 'nearest' });
  }, [selected]);
  return (
    <ListItemButton ref={item} selected={selected} onClick={() => void dispatch(showExam(exam))}>
      <ListItemText
        primary={exam.title}
        secondary={
          exam.courseTitle
            ? t('dashboard.course', { title: exam.courseTitle })
            : t('dashboard.examIdItem', { id: exam.examId })
        }
      />
    </ListItemButton>
  );
}

function ActiveExamsCard() {
  const { t } = useTranslation();
  const dispatch = useAppDispatch();
  const { activeExams, activeExamsStatus, selectedActiveExamId } = useAppSelector((state) => state.exam);
  return (
    <Card>
      <CardContent>
        <Stack direction="row" justifyContent="space-between" alignItems="center">
          <Typography variant="h3" sx={{ fontSize: 20 }}>
            {t('dashboard.activeExams')}
          </Typography>
          <IconButton aria-label={t('dashboard.refresh')} onClick={() => void dispatch(loadActiveExams())}>
            ↻
          </IconButton>
        </Stack>
        {activeExamsStatus === 'LOADING' ? (
          <Skeleton height={64} />
        ) : activeExams.length === 0 ? (
          <Typography data-testid="no-exams">{t('dashboard.noExams')}</Typography>
        ) : (
          <List data-testid="active-exams" sx={{ maxHeight: 420, overflow: 'auto' }}>
            {activeExams.map((exam) => (
              <ExamItem key={exam.examId} exam={exam} selected={exam.examId === selectedActiveExamId} />
            ))}
          </List>
        )}
      </CardContent>
    </Card>
  );
}

function Detail({ label, value }: { label: string; value: string }) {
  return (
    <Stack direction="row" spacing={1}>
      <Typography sx={{ fontFamily: 'metrik-medium', minWidth: 160 }}>{label}</Typography>
      <Typography>{value}</Typography>
    </Stack>
  );
}

function ExamDetailsCard({ exam }: { exam: ExamDetails }) {
  const { t } = useTranslation();
  const dispatch = useAppDispatch();
  const versionCheckFailed = useAppSelector((state) => state.exam.versionCheckFailed);
  const status = STATUS_TEXT[exam.status] ?? 'dashboard.unknown';
  const startsLater = exam.status === STATUS.NOT_READY || exam.status === STATUS.SOON;
  const disabled = startsLater || (versionCheckFailed && !exam.isDemoExam);
  return (
    <Stack spacing={1.5} data-testid="exam-details">
      <Typography variant="h2" sx={{ fontSize: 26 }}>
        {exam.title}
      </Typography>
      <Detail label={t('dashboard.createdBy')} value={exam.creatorFullName} />
      <Detail label={t('dashboard.organization')} value={exam.organizationTitle} />
      {exam.courseTitle && <Detail label={t('dashboard.courseLabel')} value={exam.courseTitle} />}
      {exam.duration > 0 && <Detail label={t('dashboard.timeLimit')} value={formatDuration(exam.duration)} />}
      <Detail label={t('dashboard.lockdownMode')} value={t(exam.openBook ? 'dashboard.off' : 'dashboard.on')} />
      {exam.remoteProctoring && <Detail label={t('dashboard.remoteProctoring')} value={t('dashboard.on')} />}
      <Detail
        label={t('dashboard.status')}
        value={`${t(status)}${startsLater ? ` ${startTimeText(exam.startTime)}` : ''}`}
      />
      {exam.externalTools.length > 0 && (
        <Stack spacing={1}>
          <Typography>{t('dashboard.externalTools')}</Typography>
          <Typography sx={{ fontSize: 13 }}>{t('dashboard.externalToolsHint')}</Typography>
          <Stack direction="row" spacing={1}>
            {exam.externalTools.map((tool) => (
              <IconButton
                key={tool.id}
                aria-label={tool.title}
                onClick={() => {
                  void dispatch(openTool(tool, 'FullScreen'));
                  void logInfo(`External tool opened:${tool.title}`);
                }}
              >
                <ToolIcon logo={tool.logo} />
              </IconButton>
            ))}
          </Stack>
        </Stack>
      )}
      <Button
        variant="contained"
        size="large"
        sx={{ alignSelf: 'flex-start', mt: 2 }}
        disabled={disabled}
        onClick={() => dispatch(startSelectedExam())}
      >
        {t(START_TEXT[exam.status] ?? 'dashboard.unknown')}
      </Button>
    </Stack>
  );
}

function ExamDetailsColumn() {
  const { t } = useTranslation();
  const { examDetails, examDetailStatus, selectedActiveExamId } = useAppSelector((state) => state.exam);
  return (
    <Card sx={{ minHeight: 360 }}>
      <CardContent component={Stack} spacing={2}>
        <Typography variant="h3" sx={{ fontSize: 20 }}>
          {t('dashboard.details')}
        </Typography>
        {examDetailStatus === 'LOADING' ? (
          <Stack data-testid="details-loading">
            <Skeleton height={40} />
            <Skeleton />
            <Skeleton />
          </Stack>
        ) : (
          selectedActiveExamId !== null && examDetails && <ExamDetailsCard exam={examDetails} />
        )}
      </CardContent>
    </Card>
  );
}

// The version check, each time another exam than the demo is selected.
function useVersionCheck() {
  const dispatch = useAppDispatch();
  const exam = useAppSelector((state) => state.exam.examDetails);
  const email = useAppSelector((state) => state.auth.user?.email);
  const region = useAppSelector((state) => state.app.region);
  const examId = exam && !exam.isDemoExam ? exam.examId : null;
  useEffect(() => {
    if (examId === null || !email || (region !== 'EU' && region !== 'US')) return;
    void dispatch(checkVersion(examId, email));
  }, [examId, email, region, dispatch]);
}

export function Dashboard() {
  const dispatch = useAppDispatch();
  useEffect(() => {
    void dispatch(loadActiveExams());
  }, [dispatch]);
  useVersionCheck();
  return (
    <Box
      sx={{
        display: 'grid',
        gridTemplateColumns: 'minmax(260px, 1fr) minmax(280px, 1fr) minmax(360px, 1.4fr)',
        gap: 3,
        p: 3,
        alignItems: 'start',
      }}
    >
      <Column>
        <FindExamCard />
        <UsbCard />
        <DemoCard />
      </Column>
      <Column>
        <ActiveExamsCard />
      </Column>
      <Column>
        <ExamDetailsColumn />
      </Column>
    </Box>
  );
}
