import { describe, expect, it } from 'vitest';
import type { NetworkPing } from '../native/commands';
import { connectivitySlice, LOST_AFTER, pingReported, type ConnectionStatus } from './connectivity';

const ok = (latency_ms: number): NetworkPing => ({ event: 'success', data: { latency_ms } });
const lost: NetworkPing = { event: 'failure' };

// The dot after each ping of a sequence.
function statuses(pings: NetworkPing[]): ConnectionStatus[] {
  let state = connectivitySlice.getInitialState();
  return pings.map((ping) => (state = connectivitySlice.reducer(state, pingReported(ping))).connectionStatus);
}

describe('connection indicator', () => {
  it.each<[string, NetworkPing[], ConnectionStatus[]]>([
    ['three fast answers make it stable', [ok(20), ok(20), ok(20)], ['UNSTABLE', 'UNSTABLE', 'STABLE']],
    [
      'a slow answer starts the count again',
      [ok(20), ok(20), ok(500), ok(20), ok(20), ok(20)],
      ['UNSTABLE', 'UNSTABLE', 'UNSTABLE', 'UNSTABLE', 'UNSTABLE', 'STABLE'],
    ],
    ['a latency of 0 is a failure', [ok(20), ok(20), ok(0), ok(20)], ['UNSTABLE', 'UNSTABLE', 'UNSTABLE', 'UNSTABLE']],
    ['the sixth failure in a row loses it', Array(6).fill(lost), [...Array(5).fill('UNSTABLE'), 'LOST']],
    [
      'one fast answer after that is unstable, the third stable',
      [...Array(6).fill(lost), ok(20), ok(20), ok(20)],
      [...Array(5).fill('UNSTABLE'), 'LOST', 'UNSTABLE', 'UNSTABLE', 'STABLE'],
    ],
  ])('%s', (_, pings, expected) => {
    expect(statuses(pings)).toEqual(expected);
  });

  it.each<[string, NetworkPing]>([
    ['stable', ok(20)],
    ['lost', lost],
  ])('once %s, a further like ping leaves the state as it is', (_, ping) => {
    let state = connectivitySlice.getInitialState();
    for (let i = 0; i < LOST_AFTER; i++) state = connectivitySlice.reducer(state, pingReported(ping));
    expect(connectivitySlice.reducer(state, pingReported(ping))).toBe(state);
  });

  it('is online only after an answer', () => {
    let state = connectivitySlice.getInitialState();
    expect(state.isOnline).toBe(false);
    state = connectivitySlice.reducer(state, pingReported(ok(700)));
    expect(state.isOnline).toBe(true);
    state = connectivitySlice.reducer(state, pingReported(lost));
    expect(state.isOnline).toBe(false);
  });
});
