// The page side of the shell's script interface (wire contract: ../README.md).
//
// The part above the marker line is also injected by the shell into every page before the
// page's own scripts; it installs `globalThis.__VK_BRIDGE__` once per page. The web frontend
// imports this file as an ES module and uses the exports below the marker.

if (!globalThis.__VK_BRIDGE__) {
  const init = globalThis.__VK_BRIDGE_INIT__ || {};
  // What a call needs, taken before any script of the page runs, so that no page script can
  // replace it and read a call on its way out.
  const handler = globalThis.webkit?.messageHandlers?.vk;
  const post = handler?.postMessage;
  const apply = Reflect.apply;
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  // This document's key, sent with every call: the shell takes calls only with the key that the
  // document's bridge announced first after the document was committed. Calls without it count
  // as calls of a frame inside the page; a key of an earlier document is refused.
  const key = (() => {
    const bytes = new Uint8Array(16);
    crypto.getRandomValues(bytes);
    let hex = '';
    for (const byte of bytes) hex += (byte < 16 ? '0' : '') + byte.toString(16);
    return hex;
  })();
  const send = (text) => apply(post, handler, [text]);
  if (handler) send('{"hello":' + stringify(key) + ',"url":' + stringify(String(globalThis.location?.href)) + '}');
  const callbacks = new Map();
  let nextCallback = 1;

  const register = (fn) => {
    const id = nextCallback++;
    callbacks.set(id, fn);
    return id;
  };

  const toBase64 = (bytes) => {
    let binary = '';
    for (const byte of bytes) binary += String.fromCharCode(byte);
    return btoa(binary);
  };

  // Sends one call and settles with its JSON answer, or rejects with its error text. The message
  // text is put together from plain strings: no object of the page ever sees the key.
  const invoke = async (cmd, args = {}) => {
    if (!handler) throw 'the shell is not available in this page';
    let body;
    if (args instanceof ArrayBuffer) body = '"bytes":' + stringify(toBase64(new Uint8Array(args)));
    else if (ArrayBuffer.isView(args)) {
      body = '"bytes":' + stringify(toBase64(new Uint8Array(args.buffer, args.byteOffset, args.byteLength)));
    } else {
      const text = stringify(args);
      body = text === undefined ? '"args":{}' : '"args":' + text;
    }
    const answer = parse(await send('{"cmd":' + stringify(String(cmd)) + ',' + body + ',"key":"' + key + '"}'));
    if ('err' in answer) throw answer.err;
    return answer.ok;
  };

  // A channel passed as an argument value; its messages reach `onmessage` in the order of
  // their sequence numbers, early ones held back until their predecessors have arrived.
  class Channel {
    #id;
    #next = 0;
    #early = new Map();
    onmessage = () => {};

    constructor(onmessage) {
      if (onmessage) this.onmessage = onmessage;
      this.#id = register((sequence, payload) => this.#receive(sequence, payload));
    }

    get id() { return this.#id; }

    #receive(sequence, payload) {
      this.#early.set(sequence, payload);
      while (this.#early.has(this.#next)) {
        const message = this.#early.get(this.#next);
        this.#early.delete(this.#next);
        this.#next += 1;
        this.onmessage(message);
      }
    }

    toJSON() { return `__CHANNEL__:${this.#id}`; }
  }

  // Subscribes to a named event; resolves to a function that ends the subscription.
  const listen = async (event, handler, target = { kind: 'Any' }) => {
    const callback = register(handler);
    const eventId = await invoke('plugin:event|listen', { event, target, handler: callback });
    return async () => {
      callbacks.delete(callback);
      await invoke('plugin:event|unlisten', { event, eventId });
    };
  };

  const once = async (event, handler, target) => {
    let stop = null;
    let fired = false;
    stop = await listen(event, (message) => {
      if (fired) return;
      fired = true;
      if (stop) stop();
      handler(message);
    }, target);
    if (fired) stop();
    return stop;
  };

  globalThis.__VK_BRIDGE__ = {
    invoke,
    listen,
    once,
    Channel,
    windowLabel: init.windowLabel,
    webviewLabel: init.webviewLabel,
    plugins: init.plugins || {},
    // Entry points of the native side.
    event: (handler, message) => callbacks.get(handler)?.(message),
    channel: (id, sequence, payload) => callbacks.get(id)?.(sequence, payload),
  };
}
// ---- module exports (not injected) ----
const bridge = globalThis.__VK_BRIDGE__;

export const invoke = bridge.invoke;
export const listen = bridge.listen;
export const once = bridge.once;
export const Channel = bridge.Channel;

// The OS values the shell places in the page.
export const platform = () => bridge.plugins.os?.platform;
export const arch = () => bridge.plugins.os?.arch;

export const getVersion = () => invoke('plugin:app|version');

// The window that holds this page.
export const currentWindow = () => {
  const label = bridge.windowLabel;
  return {
    label,
    close: () => invoke('plugin:window|close', { label }),
    isFullscreen: () => invoke('plugin:window|is_fullscreen', { label }),
    setTitle: (value) => invoke('plugin:window|set_title', { label, value }),
    setFullscreen: (value) => invoke('plugin:window|set_fullscreen', { label, value }),
  };
};

// A key-value store file in the application's data directory.
export const loadStore = async (path) => {
  const rid = await invoke('plugin:store|load', { path });
  return {
    rid,
    get: (key) => invoke('plugin:store|get', { rid, key }),
    set: (key, value) => invoke('plugin:store|set', { rid, key, value }),
    delete: (key) => invoke('plugin:store|delete', { rid, key }),
    save: () => invoke('plugin:store|save', { rid }),
    clear: () => invoke('plugin:store|clear', { rid }),
  };
};

export const getCurrentDeepLinks = () => invoke('plugin:deep-link|get_current');
export const onOpenUrl = (handler) => listen('deep-link://new-url', (message) => handler(message.payload));
