import { afterEach, describe, expect, it } from 'vitest';
import { freshFake, settle, waitUntil } from '../../tests/fake';
import { DEEP_LINK_EVENT, NATIVE_COMMANDS } from '../native/commands';
import { createStore } from '../store';
import { startRootServices, updateTarget } from './startup';

const GET_CURRENT = 'plugin:deep-link|get_current';

const os = () => globalThis.__VK_BRIDGE__.plugins.os;
const original = { ...os() };

describe('updateTarget', () => {
  afterEach(() => Object.assign(os(), original));

  it.each([
    ['macos', 'x86_64', 'macos-x86_64'],
    ['darwin', 'aarch64', 'macos-aarch64'],
    ['windows', 'x86_64', 'wix-x86_64'],
    ['linux', 'x86_64', 'linux-x86_64'],
    ['freebsd', 'x86_64', 'freebsd-x86_64'],
  ])('names %s on %s as %s', (platform, arch, target) => {
    Object.assign(os(), { platform, arch });
    expect(updateTarget()).toBe(target);
  });
});

describe('launches through a URL', () => {
  it('are handled one at a time: a flood while one is handled costs one more pass, the newest', async () => {
    const fake = freshFake({ held: [NATIVE_COMMANDS.REGION.SET_SERVER_URI] });
    const store = createStore();
    const stop = store.dispatch(startRootServices('25.3.6'));
    try {
      await waitUntil('the launch check', () => store.getState().app.launchChecked);
      const link = (region: string, n: number) => ({ ok: [`vornekal://open?region=${region}&n=${n}`] });
      const calls = (command: string) => fake.calls.filter((call) => call.cmd === command);
      // The first later launch is held inside its pass, where it sets the region.
      fake.answers[GET_CURRENT] = link('usa', 0);
      fake.emit(DEEP_LINK_EVENT, []);
      await waitUntil('the first launch', () => calls(NATIVE_COMMANDS.REGION.SET_SERVER_URI).length === 1);
      for (let n = 1; n <= 3000; n += 1) {
        fake.answers[GET_CURRENT] = link(n === 3000 ? 'europe' : 'usa', n);
        fake.emit(DEEP_LINK_EVENT, []);
      }
      fake.release(NATIVE_COMMANDS.REGION.SET_SERVER_URI);
      await waitUntil('the newest launch', () => calls(NATIVE_COMMANDS.REGION.SET_SERVER_URI).length === 2);
      await settle();
      expect(calls(NATIVE_COMMANDS.REGION.SET_SERVER_URI).map((call) => call.args.region)).toEqual(['US', 'EU']);
      expect(calls(GET_CURRENT)).toHaveLength(3);
      expect(store.getState().app.launchUrls).toEqual(['vornekal://open?region=europe&n=3000']);
    } finally {
      stop();
    }
  });
});
