// Video addresses of online resources: a video of the video service opens in the service's embed
// player at its start time, without autoplay, full screen, annotations or related videos, so the
// web view shows the video and nothing that leads elsewhere.

import { addressForLog } from '../native/log';

export const ONLINE_RESOURCE_TYPE = { UNSPECIFIED: 0, URL: 1, YOUTUBE: 2, AUDIO: 3, PDF: 4 } as const;

const VIDEO_HOSTS = new Set([
  'youtube.com',
  'www.youtube.com',
  'm.youtube.com',
  'youtube-nocookie.com',
  'www.youtube-nocookie.com',
]);
const SHORT_LINK_HOSTS = new Set(['youtu.be', 'www.youtu.be']);
const VIDEO_PATHS = ['/watch', '/v', '/embed'];
export const EMBED_ADDRESS = 'https://www.youtube.com/embed/';

export const VIDEO_ID_PATTERN = '^[a-zA-Z0-9-_]{11}$';
const VIDEO_ID = new RegExp(VIDEO_ID_PATTERN);

const parse = (address: string): URL | null => {
  try {
    return new URL(address);
  } catch {
    return null;
  }
};

export function isVideoAddress(address: string): boolean {
  const url = parse(address);
  if (!url) return false;
  const host = url.hostname.toLowerCase();
  if (SHORT_LINK_HOSTS.has(host)) return true;
  return (
    VIDEO_HOSTS.has(host) && VIDEO_PATHS.some((path) => url.pathname === path || url.pathname.startsWith(`${path}/`))
  );
}

// A start time as plain seconds ("90") or minutes and seconds ("1m30s", "2m", "45s"); none is 0.
export function startSeconds(text: string | null): number {
  const value = (text ?? '').replace(/^t=/, '');
  if (/^\d+$/.test(value)) return Number(value);
  const parts = /^(?:(\d+)m)?(?:(\d+)s)?$/.exec(value);
  if (!parts || (!parts[1] && !parts[2])) return 0;
  return Number(parts[1] ?? 0) * 60 + Number(parts[2] ?? 0);
}

export type VideoAddress = { url: string } | { error: string };

// The embed address of a video: the id is the `v` parameter or the last path segment, cut to 11
// characters; the start comes from `t`, `start` or the fragment.
export function embedAddress(address: string): VideoAddress {
  const url = parse(address);
  const segments = url?.pathname.split('/').filter(Boolean) ?? [];
  const id = (url?.searchParams.get('v') || segments.at(-1) || '').slice(0, 11);
  if (!url || !id) return { error: `No video id found: ${addressForLog(address)}` };
  if (!VIDEO_ID.test(id)) return { error: `Video id (${id}) does not match expected format (${VIDEO_ID_PATTERN})` };
  const start = startSeconds(url.searchParams.get('t') ?? url.searchParams.get('start') ?? url.hash.replace(/^#/, ''));
  const query = new URLSearchParams({
    autoplay: '0',
    fs: '0',
    iv_load_policy: '3',
    modestbranding: '1',
    rel: '0',
    start: String(start),
    showinfo: '0',
  });
  return { url: `${EMBED_ADDRESS}${id}?${query}` };
}

// The address a resource opens: video addresses (and every resource of the video type) in the
// embed player; anything else unchanged.
export function resourceAddress(type: number, address: string): VideoAddress {
  if (type === ONLINE_RESOURCE_TYPE.YOUTUBE || isVideoAddress(address)) return embedAddress(address);
  return { url: address };
}
