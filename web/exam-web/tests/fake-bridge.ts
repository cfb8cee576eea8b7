// A fake native side at the wire level of the shell's script interface, for tests in Node and in
// Chromium. It must stay self-contained: Playwright ships the function's source into the page as
// an init script, which runs before the page's own scripts.
//
// It sets `__VK_BRIDGE_INIT__` as the shell would and answers `webkit.messageHandlers.vk` with
// reply texts ({"ok": value} or {"err": text}). `__VK_FAKE__` records every call in order, answers
// from a table, can hold a command's answer until the test releases it, and pushes events and
// channel messages into the page through `__VK_BRIDGE__.event` and `__VK_BRIDGE__.channel`.

export type FakeReply = { ok: unknown } | { err: string };

export interface FakeBridgeConfig {
  // Answers by command text; a command not listed answers null.
  answers?: Record<string, FakeReply>;
  // Commands whose answer waits for `__VK_FAKE__.release(command, reply)`.
  held?: string[];
  platform?: string;
  arch?: string;
  // Entries of the key-value store file ".settings.dat" at start, by stored key.
  settings?: Record<string, unknown>;
}

// The settings secret the fake native side gives.
export const FAKE_SETTINGS_SECRET = 'Fake0settings0secret0of0this0installation0for0tests0only0000000';

export interface FakeCall {
  cmd: string;
  args: Record<string, unknown>;
}

export interface FakeNative {
  calls: FakeCall[];
  answers: Record<string, FakeReply>;
  hold(command: string): void;
  release(command: string, reply?: FakeReply): number;
  // The events with at least one live listener.
  listening(): string[];
  emit(event: string, payload: unknown): number;
  channel(id: number, sequence: number, payload: unknown): void;
  // The entries of the store file ".settings.dat", by stored key.
  settings: Record<string, unknown>;
}

// The page's globals of the shell's bridge and of this fake, as tests reach them.
declare global {
  var __VK_BRIDGE_INIT__: { windowLabel: string; webviewLabel: string; plugins: Record<string, unknown> };
  var __VK_BRIDGE__: {
    event(handler: number, message: unknown): void;
    channel(id: number, sequence: number, payload: unknown): void;
    plugins: { os: { platform: string; arch: string } };
  };
  var __VK_FAKE__: FakeNative;
  var __VK_FAKE_ANSWER__: (text: string) => Promise<string>;
  var webkit: { messageHandlers: { vk: { postMessage(text: string): Promise<string> } } };
}

// The arguments of the key-value store's commands.
interface StoreArgs {
  path?: string;
  key: string;
  value?: unknown;
}

export function installFakeBridge(config: FakeBridgeConfig = {}): void {
  globalThis.__VK_BRIDGE_INIT__ = {
    windowLabel: 'main',
    webviewLabel: 'main',
    plugins: { os: { platform: config.platform ?? 'macos', arch: config.arch ?? 'x86_64' } },
  };
  const answers: Record<string, FakeReply> = {
    'plugin:app|version': { ok: '25.3.6' },
    // FAKE_SETTINGS_SECRET: written out, as this function must not reach outside itself.
    get_settings_secret: { ok: 'Fake0settings0secret0of0this0installation0for0tests0only0000000' },
    ...config.answers,
  };
  const held = new Set(config.held ?? []);
  const waiting = new Map<string, ((reply: FakeReply) => void)[]>();
  const listeners = new Map<number, { event: string; handler: number }>();
  let nextEventId = 1;

  const fake: FakeNative = {
    calls: [],
    answers,
    hold: (command) => void held.add(command),
    release(command, reply) {
      held.delete(command);
      const queue = waiting.get(command) ?? [];
      waiting.delete(command);
      for (const answer of queue) answer(reply ?? answers[command] ?? { ok: null });
      return queue.length;
    },
    listening: () => [...new Set([...listeners.values()].map((listener) => listener.event))],
    emit(event, payload) {
      let reached = 0;
      for (const [id, listener] of [...listeners]) {
        if (listener.event !== event) continue;
        globalThis.__VK_BRIDGE__.event(listener.handler, { event, id, payload });
        reached += 1;
      }
      return reached;
    },
    channel: (id, sequence, payload) => globalThis.__VK_BRIDGE__.channel(id, sequence, payload),
    settings: { ...config.settings },
  };
  // The key-value store: one file, ".settings.dat", kept in `fake.settings`.
  const storeCommands: Record<string, (args: StoreArgs) => unknown> = {
    'plugin:store|load': (args) => (args.path === '.settings.dat' ? 1 : 2),
    'plugin:store|get': (args) => [fake.settings[args.key] ?? null, args.key in fake.settings],
    'plugin:store|set': (args) => {
      fake.settings[args.key] = args.value;
      return null;
    },
    'plugin:store|delete': (args) => {
      const had = args.key in fake.settings;
      delete fake.settings[args.key];
      return had;
    },
    'plugin:store|save': () => null,
  };

  const answer = (cmd: string, args: Record<string, unknown>): FakeReply | Promise<FakeReply> => {
    if (cmd === 'plugin:event|listen') {
      const id = nextEventId++;
      listeners.set(id, { event: String(args.event), handler: Number(args.handler) });
      return { ok: id };
    }
    if (cmd === 'plugin:event|unlisten') {
      listeners.delete(Number(args.eventId));
      return { ok: null };
    }
    if (held.has(cmd)) return new Promise((resolve) => waiting.set(cmd, [...(waiting.get(cmd) ?? []), resolve]));
    if (answers[cmd]) return answers[cmd];
    const stored = storeCommands[cmd];
    return { ok: stored ? stored(args as unknown as StoreArgs) : null };
  };

  globalThis.__VK_FAKE__ = fake;
  // Answers asynchronously, as the real handler does.
  globalThis.__VK_FAKE_ANSWER__ = async (text: string): Promise<string> => {
    const message = JSON.parse(text);
    // The bridge announces its document's key first; that is no call.
    if ('hello' in message) return JSON.stringify({ ok: null });
    fake.calls.push({ cmd: message.cmd, args: message.args ?? {} });
    const reply = await answer(message.cmd, message.args ?? {});
    return JSON.stringify(reply);
  };
  // One handler for the page's life, as the shell's: the bridge takes it when it is installed, and
  // a fresh fake answers through it from then on.
  globalThis.webkit ??= {
    messageHandlers: { vk: { postMessage: (text: string) => globalThis.__VK_FAKE_ANSWER__(text) } },
  };
}
