import { describe, expect, it } from 'vitest';
import { extensionMinutes, isTimeChoiceMade, timeAfterChoice } from './timeChoice';

describe('time choice', () => {
  it.each([
    ['1', 1],
    ['9999', 9999],
    [' 30 ', 30],
    ['0', null],
    ['10000', null],
    ['-5', null],
    ['1.5', null],
    ['1e3', null],
    ['', null],
    [null, null],
  ])('extension %j gives %j minutes', (text, minutes) => {
    expect(extensionMinutes(text)).toBe(minutes);
  });

  it.each([
    [null, false],
    [{ removeTimer: true, newTime: null }, true],
    [{ removeTimer: false, newTime: '' }, false],
    [{ removeTimer: false, newTime: '15' }, true],
  ])('choice %j is made: %j', (choice, made) => {
    expect(isTimeChoiceMade(choice)).toBe(made);
  });

  it('removes the timer or extends the remaining time', () => {
    expect(timeAfterChoice({ removeTimer: true, newTime: null }, 0)).toBeNull();
    expect(timeAfterChoice({ removeTimer: false, newTime: '2' }, 0)).toBe(120);
    expect(timeAfterChoice({ removeTimer: false, newTime: '2' }, 30)).toBe(150);
  });
});
