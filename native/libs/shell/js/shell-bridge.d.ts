// Types of shell-bridge.js for the web frontend.

export type EventTarget = { kind: 'Any' } | { kind: string; label?: string };
export interface ShellEvent<T = unknown> {
  event: string;
  id: number;
  payload: T;
}
export type Unlisten = () => Promise<void>;

export function invoke<T = unknown>(cmd: string, args?: Record<string, unknown> | ArrayBuffer | ArrayBufferView): Promise<T>;
export function listen<T = unknown>(event: string, handler: (event: ShellEvent<T>) => void, target?: EventTarget): Promise<Unlisten>;
export function once<T = unknown>(event: string, handler: (event: ShellEvent<T>) => void, target?: EventTarget): Promise<Unlisten>;

export class Channel<T = unknown> {
  constructor(onmessage?: (message: T) => void);
  readonly id: number;
  onmessage: (message: T) => void;
  toJSON(): string;
}

export function platform(): string | undefined;
export function arch(): string | undefined;
export function getVersion(): Promise<string>;

export interface CurrentWindow {
  label: string;
  close(): Promise<null>;
  isFullscreen(): Promise<boolean>;
  setTitle(value: string): Promise<null>;
  setFullscreen(value: boolean): Promise<null>;
}
export function currentWindow(): CurrentWindow;

export interface KeyValueStore {
  rid: number;
  get<T = unknown>(key: string): Promise<[T | null, boolean]>;
  set(key: string, value: unknown): Promise<null>;
  delete(key: string): Promise<boolean>;
  save(): Promise<null>;
  clear(): Promise<null>;
}
export function loadStore(path: string): Promise<KeyValueStore>;

export function getCurrentDeepLinks(): Promise<string[] | null>;
export function onOpenUrl(handler: (urls: string[]) => void): Promise<Unlisten>;
