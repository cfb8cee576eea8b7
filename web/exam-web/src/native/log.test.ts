import { describe, expect, it } from 'vitest';
import { addressForLog } from './log';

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
