import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createStore } from '../store';
import { saveCurrentAnswerPeriodically } from './flows';

describe('periodic saving', () => {
  beforeEach(() => void vi.useFakeTimers());
  afterEach(() => void vi.useRealTimers());

  it('saves the answer on screen every 30 s until it is stopped', () => {
    // On the demo exam a textual answer's save is one action: its removed drawings leave it.
    const store = createStore();
    const saves = vi.fn();
    store.subscribe(saves);
    const stop = store.dispatch(saveCurrentAnswerPeriodically({ questionId: '1', questionType: 'textual' }, '/demo'));
    vi.advanceTimersByTime(29_999);
    expect(saves).not.toHaveBeenCalled();
    vi.advanceTimersByTime(1);
    expect(saves).toHaveBeenCalledTimes(1);
    vi.advanceTimersByTime(30_000);
    expect(saves).toHaveBeenCalledTimes(2);
    stop();
    vi.advanceTimersByTime(60_000);
    expect(saves).toHaveBeenCalledTimes(2);
  });
});
