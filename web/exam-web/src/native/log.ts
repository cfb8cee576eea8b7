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
