import { describe, expect, it } from 'vitest';
import { EMBED_ADDRESS, ONLINE_RESOURCE_TYPE, resourceAddress, startSeconds } from './video';

const embed = (id: string, start = 0) =>
  `${EMBED_ADDRESS}${id}?autoplay=0&fs=0&iv_load_policy=3&modestbranding=1&rel=0&start=${start}&showinfo=0`;
const { URL: LINK, YOUTUBE, PDF } = ONLINE_RESOURCE_TYPE;

describe('resourceAddress', () => {
  it.each([
    [LINK, 'https://www.youtube.com/watch?v=dQw4w9WgXcQ', embed('dQw4w9WgXcQ')],
    [LINK, 'https://youtube.com/watch?v=dQw4w9WgXcQ&t=1m30s', embed('dQw4w9WgXcQ', 90)],
    [LINK, 'https://m.youtube.com/watch?v=dQw4w9WgXcQ&start=75', embed('dQw4w9WgXcQ', 75)],
    [LINK, 'https://youtu.be/dQw4w9WgXcQ?t=42', embed('dQw4w9WgXcQ', 42)],
    [LINK, 'https://youtu.be/dQw4w9WgXcQ#t=2m', embed('dQw4w9WgXcQ', 120)],
    [LINK, 'https://www.youtube.com/embed/a-b_c1234567extra', embed('a-b_c123456')],
    [LINK, 'https://www.youtube.com/v/dQw4w9WgXcQ', embed('dQw4w9WgXcQ')],
    [YOUTUBE, 'https://video.example/clips/dQw4w9WgXcQ', embed('dQw4w9WgXcQ')],
    [LINK, 'https://www.youtube.com/channel/abc', 'https://www.youtube.com/channel/abc'],
    [LINK, 'https://example.org/watch?v=dQw4w9WgXcQ', 'https://example.org/watch?v=dQw4w9WgXcQ'],
    [PDF, 'https://example.org/a.pdf', 'https://example.org/a.pdf'],
  ])('type %d %s opens %s', (type, address, url) => expect(resourceAddress(type, address)).toEqual({ url }));

  it.each([
    [YOUTUBE, 'https://www.youtube.com/', 'No video id found: https://www.youtube.com/'],
    [YOUTUBE, 'https://www.youtube.com/?session=secret', 'No video id found: https://www.youtube.com/'],
    [YOUTUBE, 'not an address', 'No video id found: not an address'],
    [LINK, 'https://youtu.be/', 'No video id found: https://youtu.be/'],
    [
      LINK,
      'https://www.youtube.com/watch?v=short',
      'Video id (short) does not match expected format (^[a-zA-Z0-9-_]{11}$)',
    ],
    [
      YOUTUBE,
      'https://www.youtube.com/watch?v=dQw4w9WgX%21Q',
      'Video id (dQw4w9WgX!Q) does not match expected format (^[a-zA-Z0-9-_]{11}$)',
    ],
  ])('type %d %s opens nothing', (type, address, error) => expect(resourceAddress(type, address)).toEqual({ error }));
});

describe('startSeconds', () => {
  it.each([
    ['90', 90],
    ['t=90', 90],
    ['1m30s', 90],
    ['2m', 120],
    ['45s', 45],
    ['', 0],
    [null, 0],
    ['1h2m', 0],
    ['abc', 0],
  ])('%s is %d s', (text, seconds) => expect(startSeconds(text)).toBe(seconds));
});
