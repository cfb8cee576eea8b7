import { describe, expect, it } from 'vitest';
import {
  alertErrorDismissed,
  alertErrorRaised,
  errorsSlice,
  modalErrorDismissed,
  modalErrorRaised,
  shownAlertError,
  shownModalError,
} from './errors';

const error = (id: string) => ({ id, title: id, message: `${id} failed`, source: 'test' });

describe('errors on screen', () => {
  it.each([
    ['modal', modalErrorRaised, modalErrorDismissed, shownModalError],
    ['alert', alertErrorRaised, alertErrorDismissed, shownAlertError],
  ] as const)('%s: the newest is shown, and closing it shows the one before', (_, raised, dismissed, shown) => {
    const reduce = errorsSlice.reducer;
    let state = reduce(undefined, raised(error('first')));
    state = reduce(state, raised(error('second')));
    expect(shown(state)?.id).toBe('second');
    state = reduce(state, dismissed());
    expect(shown(state)?.id).toBe('first');
    state = reduce(state, dismissed());
    expect(shown(state)).toBeUndefined();
  });
});
