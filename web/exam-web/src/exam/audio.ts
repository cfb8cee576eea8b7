// The USB audio player's rules without UI: how times and file names are shown, where the skip
// buttons land, and the MP3 data the player plays.

// Minutes, a colon and two-digit seconds; an unknown length (not yet read) shows as 0:00.
export function formatAudioTime(seconds: number): string {
  const whole = Number.isFinite(seconds) && seconds > 0 ? Math.floor(seconds) : 0;
  return `${Math.floor(whole / 60)}:${String(whole % 60).padStart(2, '0')}`;
}

// The file name without its extension.
export const audioDisplayName = (filename: string): string => filename.replace(/\.[^./\\]*$/, '');

// Back or forward by `delta` seconds, within the file.
export function skipTo(position: number, delta: number, duration: number): number {
  const end = Number.isFinite(duration) && duration > 0 ? duration : 0;
  return Math.min(Math.max(position + delta, 0), end);
}

export function base64ToBytes(base64: string): Uint8Array<ArrayBuffer> {
  const text = atob(base64);
  const bytes = new Uint8Array(text.length);
  for (let i = 0; i < text.length; i += 1) bytes[i] = text.charCodeAt(i);
  return bytes;
}
