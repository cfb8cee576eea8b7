import { describe, expect, it } from 'vitest';
import { addressForLog, clipped, limitedLines } from './log';

describe('an address in a log line', () => {
  it.each([
    ['https://atlas.example/rivers', 'https://atlas.example/rivers'],
    ['https://atlas.example/rivers?token=secret&page=2', 'https://atlas.example/rivers'],
    ['https://atlas.example/rivers#access_token=secret', 'https://atlas.example/rivers'],
    ['https://ada:secret@atlas.example:8443/rivers/?a=1#b', 'https://atlas.example:8443/rivers/'],
    ['https://token@atlas.example/', 'https://atlas.example/'],
    ['not an address?token=secret', 'not an address'],
    ['//ada:secret@atlas example/x#y', '//atlas example/x'],
  ])('%s is logged as %s', (address, logged) => expect(addressForLog(address)).toBe(logged));
});

describe('an outside text in a log line', () => {
  const long = 'x'.repeat(5000);
  it.each([
    ['short', 'abc', 'abc'],
    ['at the limit', 'y'.repeat(1024), 'y'.repeat(1024)],
    ['longer', long, `${'x'.repeat(1024)}… (5000 characters)`],
    ['cut before a character it would halve', `${'z'.repeat(1023)}😀tail`, `${'z'.repeat(1023)}… (1029 characters)`],
  ])('%s', (_, text, logged) => expect(clipped(text)).toBe(logged));
});

describe('lines of a kind that outside events repeat', () => {
  it('logs the first of a run in full, then once an interval how many were left out', () => {
    let now = 0;
    const sent: string[] = [];
    const line = limitedLines('Kind', (text) => Promise.resolve(void sent.push(text)), {
      burst: 2,
      intervalMs: 1000,
      now: () => now,
    });
    for (let n = 1; n <= 5; n += 1) line(`line ${n}`);
    expect(sent).toEqual(['line 1', 'line 2']);
    now = 1000;
    line('line 6');
    expect(sent).toEqual(['line 1', 'line 2', 'Kind: 4 more, not logged one by one']);
    // A quiet interval starts a new run.
    now = 2000;
    line('line 7');
    now = 3500;
    line('line 8');
    expect(sent.slice(3)).toEqual(['line 7', 'line 8']);
  });
});
