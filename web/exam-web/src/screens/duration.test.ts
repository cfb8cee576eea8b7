import { describe, expect, it } from 'vitest';
import { formatDuration } from './duration';

describe('durations', () => {
  it.each([
    [0, '0s'],
    [59, '59s'],
    [60, '1m'],
    [61, '1m'],
    [3600, '1h 0s'],
    [3605, '1h 5s'],
    [5400, '1h 30m'],
    [90061, '25h 1m'],
  ])('writes %i seconds as "%s"', (seconds, text) => {
    expect(formatDuration(seconds)).toBe(text);
  });
});
