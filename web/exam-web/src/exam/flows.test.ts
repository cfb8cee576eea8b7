import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createStore } from '../store';
import { saveCurrentAnswerPeriodically } from './flows';

describe('periodic saving', () => {
  beforeEach(() => void vi.useFakeTimers());
  afterEach(() => void vi.useRealTimers());

  it('saves the answer on screen every 30 s until it is stopped', () => {
    // On the demo exam a textual answer's save is one action: its removed drawings leave it.
    const dispatch = vi.fn();
    const state = createStore().getState();
    const stop = saveCurrentAnswerPeriodically(
      dispatch as never,
      () => state,
      { questionId: '1', questionType: 'textual' },
      '/demo',
    );
    vi.advanceTimersByTime(29_999);
    expect(dispatch).not.toHaveBeenCalled();
    vi.advanceTimersByTime(1);
    expect(dispatch).toHaveBeenCalledTimes(1);
    vi.advanceTimersByTime(30_000);
    expect(dispatch).toHaveBeenCalledTimes(2);
    stop();
    vi.advanceTimersByTime(60_000);
    expect(dispatch).toHaveBeenCalledTimes(2);
  });
});
