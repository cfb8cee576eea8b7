import { beforeEach, describe, expect, it } from 'vitest';
import { freshFake, settle } from '../../tests/fake';
import { Channel, invoke, listen, once } from './bridge';

describe('bridge', () => {
  let fake: ReturnType<typeof freshFake>;
  beforeEach(() => {
    fake = freshFake({
      answers: { refused: { err: 'Command refused not allowed by ACL' }, answered: { ok: [1, 'a'] } },
    });
  });

  it('settles with the answer or rejects with the error text', async () => {
    await expect(invoke('answered', { key: 1 })).resolves.toEqual([1, 'a']);
    await expect(invoke('refused')).rejects.toBe('Command refused not allowed by ACL');
    expect(fake.calls[0]).toEqual({ cmd: 'answered', args: { key: 1 } });
  });

  it('passes a channel as its id and delivers its messages in sequence order', async () => {
    const seen: unknown[] = [];
    const channel = new Channel<string>((message) => seen.push(message));
    await invoke('download_update', { onEvent: channel });
    expect(fake.calls[0].args.onEvent).toBe(`__CHANNEL__:${channel.id}`);
    for (const [sequence, text] of [
      [2, 'c'],
      [0, 'a'],
      [3, 'd'],
      [1, 'b'],
    ] as const)
      fake.channel(channel.id, sequence, text);
    expect(seen).toEqual(['a', 'b', 'c', 'd']);
    fake.channel(channel.id, 5, 'f');
    expect(seen).toHaveLength(4);
  });

  it('hands payloads to permanent listeners until they end, and to a one-time listener once', async () => {
    const permanent: unknown[] = [];
    const single: unknown[] = [];
    const stop = await listen('network_ping', (payload) => permanent.push(payload));
    await once('network_ping', (payload) => single.push(payload));
    fake.emit('network_ping', { event: 'failure' });
    fake.emit('network_ping', { event: 'success', data: { latency_ms: 12 } });
    await settle();
    expect(single).toEqual([{ event: 'failure' }]);
    expect(permanent).toHaveLength(2);
    await stop();
    expect(fake.emit('network_ping', {})).toBe(0);
  });
});
