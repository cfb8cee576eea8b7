import { describe, expect, it } from 'vitest';
import { toErrorInfo } from './errors';

class BackendError extends Error {
  name = 'ConnectError';
  constructor(
    readonly rawMessage: string,
    readonly code: number,
  ) {
    super(`[unauthenticated] ${rawMessage}`);
  }
}

describe('toErrorInfo', () => {
  it.each([
    [
      'a native error text',
      'Command exit not allowed by ACL',
      { name: '', message: 'Command exit not allowed by ACL' },
    ],
    ['an exception', new TypeError('x is undefined'), { name: 'TypeError', message: 'x is undefined' }],
    [
      'a backend client error',
      new BackendError('token expired', 16),
      { name: 'ConnectError', message: 'token expired', type: 16 },
    ],
    ['any other object', { code: 7 }, { name: 'Error Object', message: '{"code":7}' }],
    ['nothing at all', undefined, { name: 'Error Object', message: 'undefined' }],
  ])('reads %s', (_, error, expected) => {
    expect(toErrorInfo(error)).toEqual(expected);
  });
});
