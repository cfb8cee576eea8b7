// The frontend's one way to the native side: the shell's script interface, imported from the
// shell itself. In the application the shell has installed the bridge before this module loads;
// anywhere else (a browser under test) importing it installs the bridge over
// `webkit.messageHandlers.vk`.

import * as shell from '@vk/shell-bridge';
import type { ShellEvent, Unlisten } from '@vk/shell-bridge';

export type { ShellEvent, Unlisten };
export { Channel } from '@vk/shell-bridge';

// Invokes a command with a JSON object of arguments; settles with its JSON answer or rejects with
// its error text.
export function invoke<T = null>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  return shell.invoke<T>(command, args);
}

// Subscribes to an event for as long as the returned function is not called.
export function listen<T>(event: string, handler: (payload: T) => void): Promise<Unlisten> {
  return shell.listen<T>(event, (message) => handler(message.payload));
}

// Subscribes to the next occurrence of an event only.
export function once<T>(event: string, handler: (payload: T) => void): Promise<Unlisten> {
  return shell.once<T>(event, (message) => handler(message.payload));
}

// The OS values the shell places in the page; the platform names the update target and decides
// whether the macOS permission checks run.
export const platform = (): string | undefined => shell.platform();
export const arch = (): string | undefined => shell.arch();

export const getVersion = shell.getVersion;
export const currentWindow = shell.currentWindow;
export const loadStore = shell.loadStore;
export const getCurrentDeepLinks = shell.getCurrentDeepLinks;
export const onOpenUrl = shell.onOpenUrl;
