// The session: who is logged in and the tokens of the backend's assignment service. Tokens live
// here and in the settings store only; no log line carries them or the password.

import { createSlice, type PayloadAction } from '@reduxjs/toolkit';
import type { Timestamp } from '@bufbuild/protobuf/wkt';
import { timestampDate } from '@bufbuild/protobuf/wkt';
import { Code, ConnectError } from '@connectrpc/connect';
import { authenticatedClient, unauthenticatedClient, withinCallLimit, type AssignmentClient } from '../backend/client';
import { toErrorInfo } from '../native/errors';
import { SETTINGS, removeSetting } from '../settings/store';
import type { AppState } from './app';
import { createAppAsyncThunk } from './thunk';

export type AuthStatus = 'UNAUTHENTICATED' | 'LOADING' | 'AUTHENTICATED';

export interface User {
  firstName: string;
  lastName: string;
  email: string;
}

export interface AuthState {
  status: AuthStatus;
  errorMessage: string | null;
  accessToken: string | null;
  refreshToken: string | null;
  // ISO 8601 texts.
  accessTokenExpiresAt: string | null;
  refreshTokenExpiresAt: string | null;
  user: User | null;
}

export interface Session {
  user: User;
  accessToken: string;
  refreshToken: string;
  accessTokenExpiresAt: string;
  refreshTokenExpiresAt: string;
}

// How a failed asynchronous action reports its error: the error display classifies by message.
export interface ActionError {
  name: string;
  message: string;
  code?: number;
  type?: string | number;
}

export function toActionError(error: unknown): ActionError {
  const info = toErrorInfo(error);
  return error instanceof ConnectError ? { ...info, code: error.code } : info;
}

const initialState: AuthState = {
  status: 'UNAUTHENTICATED',
  errorMessage: null,
  accessToken: null,
  refreshToken: null,
  accessTokenExpiresAt: null,
  refreshTokenExpiresAt: null,
  user: null,
};

interface State {
  app: AppState;
  auth: AuthState;
}

const isoTime = (time: Timestamp | undefined): string => (time ? timestampDate(time) : new Date(0)).toISOString();

interface LoginResult {
  user?: { firstName: string; lastName: string; email: string };
  accessToken: string;
  refreshToken: string;
  accessTokenExpiresAt?: Timestamp;
  refreshTokenExpiresAt?: Timestamp;
}

function toSession(result: LoginResult): Session {
  const user = result.user;
  return {
    user: { firstName: user?.firstName ?? '', lastName: user?.lastName ?? '', email: user?.email ?? '' },
    accessToken: result.accessToken,
    refreshToken: result.refreshToken,
    accessTokenExpiresAt: isoTime(result.accessTokenExpiresAt),
    refreshTokenExpiresAt: isoTime(result.refreshTokenExpiresAt),
  };
}

export const login = createAppAsyncThunk('auth/login', async (args: { email: string; password: string }, api) => {
  try {
    const client = unauthenticatedClient(api.getState().app.region);
    const email = args.email.trim().toLowerCase();
    return toSession(await client.standardLogin({ email, password: args.password }));
  } catch (error) {
    return api.rejectWithValue(toActionError(error));
  }
});

export const loginWithLegacyToken = createAppAsyncThunk(
  'auth/loginWithLegacyToken',
  async (legacyToken: string, api) => {
    try {
      const client = unauthenticatedClient(api.getState().app.region);
      return toSession(await client.loginWithLegacyToken({ legacyToken }));
    } catch (error) {
      return api.rejectWithValue(toActionError(error));
    }
  },
);

// Whether the backend refused the session's token, as opposed to not answering in time or not
// being reached.
const refusesSession = (error: ActionError | undefined): boolean =>
  error?.code === Code.Unauthenticated || error?.code === Code.PermissionDenied;

export const refreshToken = createAppAsyncThunk('auth/refreshToken', async (_: void, api) => {
  try {
    const client = unauthenticatedClient(api.getState().app.region);
    const result = await client.refreshToken({ refreshToken: api.getState().auth.refreshToken ?? '' }, withinCallLimit);
    return { accessToken: result.accessToken, accessTokenExpiresAt: isoTime(result.accessTokenExpiresAt) };
  } catch (error) {
    return api.rejectWithValue(toActionError(error));
  }
});

export const authSlice = createSlice({
  name: 'auth',
  initialState,
  reducers: {
    // Ends the session; the other slices clear what belongs to it on this action.
    logout: () => initialState,
    // A session that ended during an exam: the tokens go, the student and the exam stay, and
    // the exam goes on offline.
    sessionExpired: (state) => ({ ...initialState, user: state.user }),
    // The e-mail a USB exam is taken under, confirmed by the student when not logged in.
    userEmailSet: (state, action: PayloadAction<string>) => {
      state.user = {
        firstName: state.user?.firstName ?? '',
        lastName: state.user?.lastName ?? '',
        email: action.payload,
      };
    },
    // Credentials from the settings store or a token refresh; the native side has them first.
    setCredentials: (state, action: PayloadAction<Session>) => ({
      ...state,
      ...action.payload,
      status: 'AUTHENTICATED',
      errorMessage: null,
    }),
  },
  extraReducers: (builder) => {
    for (const action of [login, loginWithLegacyToken]) {
      builder
        .addCase(action.pending, (state) => {
          state.status = 'LOADING';
          state.errorMessage = null;
        })
        .addCase(action.fulfilled, (_, { payload }) => ({
          ...payload,
          status: 'AUTHENTICATED' as const,
          errorMessage: null,
        }))
        .addCase(action.rejected, (_, { payload, error }) => ({
          ...initialState,
          errorMessage: payload?.message ?? error.message ?? null,
        }));
    }
    builder
      .addCase(refreshToken.fulfilled, (state, { payload }) => {
        state.accessToken = payload.accessToken;
        state.accessTokenExpiresAt = payload.accessTokenExpiresAt;
        state.status = 'AUTHENTICATED';
      })
      // Only the backend's refusal of the token ends the session; a refresh that got no answer, or
      // reached no backend, leaves the tokens for the next call to refresh again.
      .addCase(refreshToken.rejected, (state, { payload }) =>
        refusesSession(payload) ? { ...initialState, user: state.user } : state,
      );
  },
});

export const { logout, setCredentials, sessionExpired, userEmailSet } = authSlice.actions;

// The failures of the token check, as the error display knows them.
export const NOT_AUTHENTICATED = 'not authenticated';
export const REFRESH_TOKEN_EXPIRED = 'refresh token is expired';
export const UPDATED_TOKEN_MISSING = 'updated token does not exist';

const expired = (isoTime: string, now: number): boolean => Date.parse(isoTime) < now;

type ThunkApi = { getState: () => unknown; dispatch: (action: unknown) => unknown };

// Whether an exam has been started and not yet ended.
const examUnderWay = (state: unknown): boolean =>
  Boolean((state as { exam?: { examDetailsSettings: unknown } } | undefined)?.exam?.examDetailsSettings);

// The logout that ends a session the student did not end: the stored tokens go, the forms stay.
// During an exam only the session ends: its questions and answers stay, and it goes on offline.
export async function logOutAutomatically(api: Pick<ThunkApi, 'dispatch'> & Partial<ThunkApi>): Promise<void> {
  await removeSetting(SETTINGS.AUTH_TOKENS);
  api.dispatch(examUnderWay(api.getState?.()) ? sessionExpired() : logout());
}

// The check before every call with the access token: refreshes an expired access token first,
// and ends a session that cannot be refreshed without asking the student.
export async function assignmentClientForSession(api: ThunkApi, now = Date.now()): Promise<AssignmentClient> {
  const state = () => api.getState() as State;
  const auth = state().auth;
  if (!auth.accessToken || !auth.accessTokenExpiresAt || !auth.refreshToken || !auth.refreshTokenExpiresAt) {
    await logOutAutomatically(api);
    throw new Error(NOT_AUTHENTICATED);
  }
  if (expired(auth.accessTokenExpiresAt, now)) {
    if (expired(auth.refreshTokenExpiresAt, now)) {
      await logOutAutomatically(api);
      throw new Error(REFRESH_TOKEN_EXPIRED);
    }
    const refreshed = (await api.dispatch(refreshToken())) as ReturnType<
      typeof refreshToken.fulfilled | typeof refreshToken.rejected
    >;
    // The session goes on: this call fails as the refresh did, and the next one refreshes again.
    if (refreshToken.rejected.match(refreshed) && state().auth.accessToken) {
      const error = refreshed.payload ?? toActionError(refreshed.error);
      throw new ConnectError(error.message, error.code);
    }
  }
  const accessToken = state().auth.accessToken;
  if (!accessToken) {
    await logOutAutomatically(api);
    throw new Error(UPDATED_TOKEN_MISSING);
  }
  return authenticatedClient(state().app.region, accessToken);
}
