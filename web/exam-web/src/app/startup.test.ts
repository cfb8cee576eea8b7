import { afterEach, describe, expect, it } from 'vitest';
import { updateTarget } from './startup';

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
