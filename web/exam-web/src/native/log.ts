// The frontend's log lines go to the native log with a prefix that marks them as the frontend's.
// A line that cannot be sent stays in the page console only.

import { NATIVE_COMMANDS } from './commands';
import { invoke } from './bridge';

function send(command: string, line: string): Promise<void> {
  return invoke(command, { msg: line }).then(
    () => undefined,
    (error: unknown) => console.error(line, error),
  );
}

export const logInfo = (text: string) => send(NATIVE_COMMANDS.LOGGER.SEND_INFO, `Info (F) - ${text}`);
export const logWarn = (text: string) => send(NATIVE_COMMANDS.LOGGER.SEND_WARN, `Warning (F) - ${text}`);
export const logError = (text: string) => send(NATIVE_COMMANDS.LOGGER.SEND_ERROR, `Error (F) - ${text}`);
// A line that already carries its own form (the error display's lines).
export const logErrorRaw = (line: string) => send(NATIVE_COMMANDS.LOGGER.SEND_ERROR, line);

// The most of an outside text that one log line holds, as on the native side.
export const CLIPPED_TEXT_LIMIT = 1024;

// `text` as a log line may hold it: up to `limit` characters, never half of one, followed by
// "… (N characters)" with its whole length when it is longer.
export function clipped(text: string, limit = CLIPPED_TEXT_LIMIT): string {
  if (text.length <= limit) return text;
  // A high surrogate at the end would be half of a character.
  const last = text.charCodeAt(limit - 1);
  const cut = last >= 0xd800 && last <= 0xdbff ? limit - 1 : limit;
  return `${text.slice(0, cut)}… (${text.length} characters)`;
}

// A sender of one kind of line that events from outside the page can repeat at will, as the
// native side's rate limit does: the first `burst` lines of a run in full, the rest only
// counted, and while they go on, once an interval, one line that says how many were left out.
// A kind that stays quiet for a whole interval starts a new run.
export function limitedLines(
  kind: string,
  log: (text: string) => Promise<void>,
  { burst = 1, intervalMs = 60_000, now = () => Date.now() } = {},
): (text: string) => void {
  let since: number | null = null;
  let fullLeft = 0;
  let unlogged = 0;
  return (text) => {
    const at = now();
    if (since !== null && at - since < intervalMs) {
      if (fullLeft > 0) {
        fullLeft -= 1;
        void log(text);
      } else {
        unlogged += 1;
      }
      return;
    }
    const quiet = since === null || unlogged === 0;
    since = at;
    if (quiet) {
      fullLeft = burst - 1;
      void log(text);
      return;
    }
    fullLeft = 0;
    void log(`${kind}: ${unlogged + 1} more, not logged one by one`);
    unlogged = 0;
  };
}

// An address as a log line may hold it: without user info, query and fragment, which can carry
// passwords and tokens. A text that does not parse loses everything from its first "?" or "#" and
// anything up to an "@" before its path.
export function addressForLog(address: string): string {
  try {
    const url = new URL(address);
    url.username = '';
    url.password = '';
    url.search = '';
    url.hash = '';
    return url.href;
  } catch {
    return address.replace(/[?#][\s\S]*$/, '').replace(/^([^/]*\/\/)?[^/]*@/, '$1');
  }
}
