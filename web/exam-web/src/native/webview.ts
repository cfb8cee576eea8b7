// Links that open in a web view over the whole window: the knowledge centre, the privacy policy
// and the backend's password reset.

import { NATIVE_COMMANDS } from './commands';
import { Channel, invoke } from './bridge';
import { errorMessage } from './errors';
import { logError } from './log';

export type NavigationRestriction = 'SinglePage' | 'Domain' | 'CloudDocument';

export async function openExternalLink(label: string, url: string, restriction: NavigationRestriction): Promise<void> {
  try {
    await invoke(NATIVE_COMMANDS.WEBVIEW.OPEN, {
      onEvent: new Channel(),
      payload: {
        label,
        url,
        displayMode: 'FullScreen',
        navigationRestriction: restriction,
        top: 0,
        allowTextCopy: true,
        allowContentDownload: false,
      },
    });
  } catch (error) {
    void logError(`Error creating webview: ${errorMessage(error)}.`);
  }
}
