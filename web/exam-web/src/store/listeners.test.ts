import { beforeEach, describe, expect, it } from 'vitest';
import { createAsyncThunk } from '@reduxjs/toolkit';
import { freshFake, settle } from '../../tests/fake';
import type { FakeNative } from '../../tests/fake-bridge';
import { createStore, type AppStore } from '.';
import { modalErrorDismissed } from './errors';

// An action that fails with the given error, as the backend calls do.
const failing = (type: string) =>
  createAsyncThunk(type, async (arg: { message: string; examId?: string }, api) =>
    api.rejectWithValue({ name: 'ConnectError', message: arg.message }),
  );

describe('error display', () => {
  let store: AppStore;
  let fake: FakeNative;
  beforeEach(() => {
    fake = freshFake();
    store = createStore();
  });

  const shown = () => {
    const { errors, form } = store.getState();
    return {
      login: form.loginError,
      dashboard: form.dashboardError,
      alert: errors.alert.map((error) => error.message),
      modal: errors.modal.map((error) => error.message),
    };
  };
  const none = { login: '', dashboard: '', alert: [], modal: [] };
  const INVALID = 'Invalid e-mail or password';

  it.each([
    ['user or password incorrect', { ...none, login: INVALID }],
    ['invalid parameters', { ...none, login: INVALID }],
    ['error fetching the entity: no more items in iterator', { ...none, login: INVALID }],
    ['example dashboard form error', { ...none, dashboard: 'example dashboard form error' }],
    [
      'exam is already started',
      {
        ...none,
        modal: [
          'You have already started the exam. Your instructor needs to unlock the exam before you can re-enter it.',
        ],
      },
    ],
    [
      'Start lockdown failed',
      { ...none, modal: ['Could not lock down the device and will therefore not start the exam.'] },
    ],
    ['Stop lockdown failed', { ...none, modal: ['Stop lockdown failed'] }],
    ['refresh token is expired', none],
    ['Load failed', { ...none, alert: ['It seems you are offline. Check your connection.'] }],
    ['upstream connect error', { ...none, modal: ['An error occurred, please try again.'] }],
  ])('shows "%s" where it belongs, and logs it', async (message, expected) => {
    await store.dispatch(failing('auth/login')({ message }) as never);
    await settle();
    expect(shown()).toEqual(expected);
    const logged = fake.calls.filter((call) => call.cmd === 'send_error').map((call) => call.args.msg);
    const text = expected.login || expected.dashboard || expected.alert[0] || expected.modal[0] || message;
    expect(logged).toEqual([`name: ConnectError - source: auth/login - message: ${text}`]);
  });

  it('fills the exam id into the not-found alert', async () => {
    await store.dispatch(
      failing('exam/searchExamDetails')({
        examId: '42',
        message: 'failed to get exam by id: the entity not found',
      }) as never,
    );
    expect(shown().alert).toEqual([
      'Could not find exam with ID 42. Please check that you have entered the correct exam ID and try again.',
    ]);
  });

  it('passes the online hand-in on untouched', async () => {
    await store.dispatch(failing('exam/handInOnlineExam')({ message: 'Load failed' }) as never);
    await settle();
    expect(shown()).toEqual(none);
    expect(fake.calls.filter((call) => call.cmd === 'send_error')).toEqual([]);
  });

  it('shows only the newest modal error; closing it shows the one before', async () => {
    await store.dispatch(failing('a/first')({ message: 'Start lockdown failed' }) as never);
    await store.dispatch(failing('a/second')({ message: 'Stop lockdown failed' }) as never);
    expect(store.getState().errors.modal.at(-1)?.message).toBe('Stop lockdown failed');
    store.dispatch(modalErrorDismissed());
    expect(store.getState().errors.modal.at(-1)?.message).toBe(
      'Could not lock down the device and will therefore not start the exam.',
    );
  });
});
