// The student's session and settings as the screens change them: region and language, the login
// with or without keeping it, the settings applied at start, the logout, launches through a URL,
// and the dashboard's exams. The native side learns of a region or credentials before the state
// does; a change it refuses is dropped.

import type { Region } from '../backend/client';
import { getActiveExams, getExamDetails, searchExamDetails, type ActiveExamItem } from '../backend/calls';
import { getDemoExamDetails } from '../demoExam';
import { changeUiLanguage, i18n, LANGUAGES, languageCode, type LanguageName } from '../i18n';
import { NATIVE_COMMANDS } from '../native/commands';
import { invoke } from '../native/bridge';
import { errorMessage } from '../native/errors';
import { logError, logInfo } from '../native/log';
import { SETTINGS, readSetting, removeSetting, writeSetting } from '../settings/store';
import type { AppThunk } from '../store';
import { languageChanged, regionChanged } from '../store/app';
import { login, loginWithLegacyToken, logout, setCredentials, type Session } from '../store/auth';
import { modalErrorRaised } from '../store/errors';
import { DEMO_EXAM, demoExamLoaded, examSelected, versionChecked, type ExamDetails } from '../store/exam';
import { allFormsClosed, formOpened, loginErrorSet } from '../store/forms';
import { giveSessionToNative } from '../store/listeners';

const REGIONS: Region[] = ['EU', 'US', 'Staging', 'Dev'];
const isRegion = (value: string): value is Region => (REGIONS as string[]).includes(value);
const isLanguage = (value: string): value is LanguageName => value in LANGUAGES;

const modalError = (id: string, source: string, text: string) =>
  modalErrorRaised({ id, title: i18n.t('errors.title'), message: i18n.t(text), source });

// The region change as the native side takes it: `set_server_uri` first.
const applyRegion =
  (region: Region): AppThunk<Promise<boolean>> =>
  async (dispatch) => {
    try {
      await invoke(NATIVE_COMMANDS.REGION.SET_SERVER_URI, { region });
    } catch (error) {
      void logError(`Failed to sync SetRegion response with error: ${errorMessage(error)}`);
      return false;
    }
    dispatch(regionChanged(region));
    void logInfo(`The region setting changes to ${region}.`);
    return true;
  };

// The student's choice of region: stored, then applied.
export const changeRegion =
  (region: Region): AppThunk<Promise<void>> =>
  async (dispatch) => {
    try {
      await writeSetting(SETTINGS.REGION, region);
    } catch (error) {
      void logError(`Error setting region: ${errorMessage(error)}.`);
      dispatch(modalError(NATIVE_COMMANDS.REGION.SET_SERVER_URI, 'settings/setRegion', 'errors.tryAgain'));
      return;
    }
    await dispatch(applyRegion(region));
  };

export const changeLanguage =
  (language: LanguageName): AppThunk<Promise<void>> =>
  async (dispatch) => {
    await changeUiLanguage(languageCode(language));
    if ((await readSetting(SETTINGS.LANGUAGE)) !== language) {
      await writeSetting(SETTINGS.LANGUAGE, language).catch((error: unknown) =>
        logError(`Could not store the language: ${errorMessage(error)}.`),
      );
    }
    dispatch(languageChanged(language));
    void logInfo(`The language setting changes to ${language}.`);
  };

// Credentials from the settings store: the native side has them before the state does.
const applyCredentials =
  (session: Session): AppThunk<Promise<boolean>> =>
  async (dispatch) => {
    try {
      await giveSessionToNative(session);
    } catch (error) {
      void logError(`Failed to sync SetCredentials response with error: ${errorMessage(error)}`);
      return false;
    }
    dispatch(setCredentials(session));
    return true;
  };

function parseSession(text: string): Session | null {
  try {
    const session = JSON.parse(text) as Session;
    return session?.accessToken && session.refreshToken && session.user ? session : null;
  } catch {
    return null;
  }
}

// What the login page applies when it opens without a launch URL and without a session: the
// stored region (not stored again), credentials and language.
export const applyStoredSettings = (): AppThunk<Promise<void>> => async (dispatch) => {
  try {
    const region = await readSetting(SETTINGS.REGION);
    if (isRegion(region)) await dispatch(applyRegion(region));
    const session = parseSession(await readSetting(SETTINGS.AUTH_TOKENS));
    if (session && (await dispatch(applyCredentials(session))))
      void logInfo('Authorization tokens are set using device storage');
    const language = await readSetting(SETTINGS.LANGUAGE);
    if (isLanguage(language)) {
      await changeUiLanguage(languageCode(language));
      dispatch(languageChanged(language));
    }
  } catch (error) {
    void logError(`Could not apply the stored settings: ${errorMessage(error)}.`);
  }
};

export interface LoginForm {
  email: string;
  password: string;
  stayLoggedIn: boolean;
}

export const submitLogin =
  (form: LoginForm): AppThunk<Promise<void>> =>
  async (dispatch) => {
    dispatch(loginErrorSet(''));
    const result = await dispatch(login({ email: form.email, password: form.password }));
    if (!login.fulfilled.match(result)) return;
    try {
      if (form.stayLoggedIn) await writeSetting(SETTINGS.AUTH_TOKENS, JSON.stringify(result.payload));
      else await removeSetting(SETTINGS.AUTH_TOKENS);
    } catch (error) {
      void logError(`Could not store the login: ${errorMessage(error)}.`);
    }
    void logInfo(`Client with email: ${result.payload.user.email} logged in.`);
  };

export const logOut = (): AppThunk<Promise<void>> => async (dispatch) => {
  dispatch(allFormsClosed());
  await removeSetting(SETTINGS.AUTH_TOKENS);
  dispatch(logout());
  void logInfo('Client logged out.');
};

const DEEP_LINK_REGIONS: Record<string, Region> = { europe: 'EU', usa: 'US' };
const DEEP_LINK_LANGUAGES: Record<string, LanguageName> = { en: 'English', sv: 'Svenska', fi: 'Suomi' };

// A launch through a URL: its region, language, and a login with the token it carries (after a
// logout), whose exam then comes first on the dashboard.
export const handleLaunchUrl =
  (url: string): AppThunk<Promise<void>> =>
  async (dispatch) => {
    let query: URLSearchParams;
    try {
      query = new URL(url).searchParams;
    } catch {
      return;
    }
    const region = DEEP_LINK_REGIONS[query.get('region') ?? ''];
    if (region) await dispatch(changeRegion(region));
    const language = DEEP_LINK_LANGUAGES[query.get('language') ?? ''];
    if (language) await dispatch(changeLanguage(language));
    const token = query.get('token');
    if (!token) return;
    dispatch(logout());
    const result = await dispatch(loginWithLegacyToken(token));
    if (!loginWithLegacyToken.fulfilled.match(result)) {
      void logError(`Could not authenticate with token: ${result.payload?.message ?? result.error.message}`);
      return;
    }
    const examId = query.get('examId')?.replace(/\s/g, '');
    if (examId) dispatch(examSelected(examId));
  };

// The dashboard's exam list: loaded, then the selected exam's details, or the first exam's.
export const loadActiveExams = (): AppThunk<Promise<void>> => async (dispatch, getState) => {
  const email = getState().auth.user?.email ?? '';
  const result = await dispatch(getActiveExams(email));
  if (!getActiveExams.fulfilled.match(result)) return;
  const { activeExams, selectedActiveExamId } = getState().exam;
  const chosen = activeExams.find((exam) => exam.examId === selectedActiveExamId) ?? activeExams[0];
  if (chosen) await dispatch(showExam(chosen));
};

function toDashboardExam(details: Awaited<ReturnType<typeof getDemoExamDetails>>): ExamDetails | null {
  if (!details) return null;
  return {
    ...details,
    examId: String(details.examId),
    studentId: String(details.studentId),
    orgId: '0',
    courseTitle: DEMO_EXAM.courseTitle,
    studentStartTime: null,
    externalTools: [],
    durationSetting: 0,
    isDemoExam: true,
  };
}

// Shows an exam's details on the dashboard; nothing happens when they are shown already.
export const showExam =
  (exam: ActiveExamItem): AppThunk<Promise<void>> =>
  async (dispatch, getState) => {
    const { examDetails, examDetailStatus } = getState().exam;
    if (examDetails?.examId === exam.examId && examDetailStatus === 'SUCCESS') return;
    if (exam.examId === DEMO_EXAM.examId) {
      dispatch(demoExamLoaded(toDashboardExam(await getDemoExamDetails(getState().app.language))));
      return;
    }
    await dispatch(getExamDetails({ examId: exam.examId, studentId: exam.studentId }));
  };

export const findExam =
  (typed: string): AppThunk<Promise<void>> =>
  async (dispatch, getState) => {
    const examId = typed.replace(/\s/g, '');
    void logInfo(`Search for exam id ${examId}`);
    const result = await dispatch(searchExamDetails({ examId, email: getState().auth.user?.email ?? '' }));
    if (!searchExamDetails.fulfilled.match(result)) void logError(`Did not find the searched exam ${examId}.`);
  };

export const openDemoExam = (): AppThunk<Promise<void>> => async (dispatch) => {
  await dispatch(showExam(DEMO_EXAM));
  dispatch(formOpened('startDemoExamForm'));
};

// Whether this client version may start the exam, asked each time another exam is selected.
export const checkVersion =
  (examId: string, studentEmail: string): AppThunk<Promise<void>> =>
  async (dispatch) => {
    try {
      const deprecated = await invoke<boolean>(NATIVE_COMMANDS.UPDATER.CHECK_VERSION_DEPRECATION, {
        examId: Number(examId),
        studentEmail,
      });
      dispatch(versionChecked({ deprecated: Boolean(deprecated), failed: false }));
    } catch (error) {
      dispatch(versionChecked({ deprecated: false, failed: true }));
      void logError(`Error checking version deprecation: ${errorMessage(error)}.`);
      dispatch(
        modalError(NATIVE_COMMANDS.UPDATER.CHECK_VERSION_DEPRECATION, 'exam/startOnlineExam', 'errors.tryAgain'),
      );
    }
  };

// The start button: a deprecated version may not start; otherwise the start dialog opens.
export const startSelectedExam = (): AppThunk<void> => (dispatch, getState) => {
  const { examDetails, versionDeprecated } = getState().exam;
  if (!examDetails) return;
  if (versionDeprecated && !examDetails.isDemoExam) {
    dispatch(modalError('startExam', 'exam/startOnlineExam', 'errors.versionDeprecated'));
    return;
  }
  dispatch(formOpened(examDetails.isDemoExam ? 'startDemoExamForm' : 'startExamForm'));
};
