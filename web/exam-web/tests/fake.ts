// Access to the fake native side from unit tests.
import { installFakeBridge, type FakeBridgeConfig, type FakeNative } from './fake-bridge';

export function freshFake(config: FakeBridgeConfig = {}): FakeNative {
  installFakeBridge(config);
  return (globalThis as any).__VK_FAKE__;
}

// Lets every pending answer and its continuations run.
export const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

export const commandsOf = (fake: FakeNative) =>
  fake.calls.map((call) => (call.cmd === 'plugin:event|listen' ? `listen ${call.args.event}` : call.cmd));
