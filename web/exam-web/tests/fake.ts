// Access to the fake native side and the fake assignment service from unit tests.
import { afterAll, beforeAll, beforeEach } from 'vitest';
import { installFakeBridge, type FakeBridgeConfig, type FakeNative } from './fake-bridge';
import { startFakeBackend, type FakeBackend } from './fake-backend';
import { setBackendAddress } from '../src/backend/client';

export function freshFake(config: FakeBridgeConfig = {}): FakeNative {
  installFakeBridge(config);
  return globalThis.__VK_FAKE__;
}

// Lets every pending answer and its continuations run.
export const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

export const commandsOf = (fake: FakeNative) =>
  fake.calls.map((call) => (call.cmd === 'plugin:event|listen' ? `listen ${call.args.event}` : call.cmd));

// One fake assignment service for the tests of the block it is called in, which every backend
// call of the frontend reaches; it forgets its calls and answers before each test.
export function fakeAssignmentService(): { backend: FakeBackend } {
  const service = {} as { backend: FakeBackend };
  beforeAll(async () => {
    service.backend = await startFakeBackend();
    setBackendAddress(service.backend.webAddress);
  });
  afterAll(async () => {
    setBackendAddress(null);
    await service.backend?.close();
  });
  beforeEach(() => service.backend.reset());
  return service;
}

// Polls until `done` holds; fails naming what it waited for.
export async function waitUntil(what: string, done: () => boolean, limitMs = 10_000): Promise<void> {
  const deadline = Date.now() + limitMs;
  while (!done()) {
    if (Date.now() > deadline) throw new Error(`waited ${limitMs} ms for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 5));
  }
}
