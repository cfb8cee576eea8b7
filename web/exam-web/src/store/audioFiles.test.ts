import { describe, expect, it } from 'vitest';
import { getAudioFiles, usbSlice, type UsbState } from './usb';
import { toLayoutMap } from './examSettings';

const read = (state: UsbState, files: [string, string][]) =>
  usbSlice.reducer(state, getAudioFiles.fulfilled(files, 'request', []));
const names = (state: UsbState) => Object.values(state.audioFiles).map((file) => file.filename);
const selected = (state: UsbState) =>
  state.selectedAudioFileId ? state.audioFiles[state.selectedAudioFileId].filename : null;

describe('audio files of the drives', () => {
  const initial = usbSlice.getInitialState();

  it('drops empty files, gives each file an id of its own and selects the first', () => {
    const state = read(initial, [
      ['empty.mp3', ''],
      ['a.mp3', 'AAAA'],
      ['b.wav', 'BBBB'],
    ]);
    expect(names(state)).toEqual(['a.mp3', 'b.wav']);
    expect(new Set(Object.keys(state.audioFiles)).size).toBe(2);
    expect(selected(state)).toBe('a.mp3');
  });

  it.each([
    [
      'the same files again keep their ids and the selection',
      [
        ['a.mp3', 'AAAA'],
        ['b.wav', 'BBBB'],
      ],
      true,
      'b.wav',
    ],
    [
      'changed content is a new list',
      [
        ['a.mp3', 'AAAA'],
        ['b.wav', 'CCCC'],
      ],
      false,
      'a.mp3',
    ],
    [
      'another order is a new list',
      [
        ['b.wav', 'BBBB'],
        ['a.mp3', 'AAAA'],
      ],
      false,
      'b.wav',
    ],
    ['a drive taken out leaves nothing to play', [], false, null],
  ] as [string, [string, string][], boolean, string | null][])('%s', (_, files, kept, chosen) => {
    let state = read(initial, [
      ['a.mp3', 'AAAA'],
      ['b.wav', 'BBBB'],
    ]);
    state = usbSlice.reducer(state, usbSlice.actions.audioFileSelected(Object.keys(state.audioFiles)[1]));
    const next = read(state, files);
    expect(next.audioFiles === state.audioFiles).toBe(kept);
    expect(selected(next)).toBe(chosen);
  });
});

describe('keyboard layouts', () => {
  it('keeps the first entry of each id in list order', () => {
    expect(
      toLayoutMap([
        { id: 'us', active: false, description: 'U.S.' },
        { id: 'fi', active: true, description: 'Finnish' },
        { id: 'us', active: true, description: 'U.S. again' },
      ]),
    ).toEqual({
      us: { id: 'us', isActive: false, layout: 'U.S.' },
      fi: { id: 'fi', isActive: true, layout: 'Finnish' },
    });
  });
});
