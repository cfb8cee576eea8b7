import { describe, expect, it } from 'vitest';
import { audioDisplayName, base64ToBytes, formatAudioTime, skipTo } from './audio';

describe('audio player rules', () => {
  it.each([
    [0, '0:00'],
    [9.99, '0:09'],
    [59, '0:59'],
    [60, '1:00'],
    [61.5, '1:01'],
    [600, '10:00'],
    [3725, '62:05'],
    [Number.NaN, '0:00'],
    [Number.POSITIVE_INFINITY, '0:00'],
    [-3, '0:00'],
  ])('shows %s s as %s', (seconds, shown) => expect(formatAudioTime(seconds)).toBe(shown));

  it.each([
    ['lesson.mp3', 'lesson'],
    ['part.one.wav', 'part.one'],
    ['Track 1.wave', 'Track 1'],
    ['noextension', 'noextension'],
    ['dir.d/file', 'dir.d/file'],
  ])('names %s as %s', (filename, shown) => expect(audioDisplayName(filename)).toBe(shown));

  it.each([
    [5, -10, 30, 0],
    [15, -10, 30, 5],
    [15, 10, 30, 25],
    [25, 10, 30, 30],
    [0, 10, Number.NaN, 0],
  ])('from %s skipping %s in %s s lands at %s', (position, delta, duration, landed) =>
    expect(skipTo(position, delta, duration)).toBe(landed),
  );

  it('decodes base64 to the exact bytes', () => {
    expect([...base64ToBytes('//sYwAA=')]).toEqual([0xff, 0xfb, 0x18, 0xc0, 0x00]);
    expect(base64ToBytes('')).toHaveLength(0);
  });
});
