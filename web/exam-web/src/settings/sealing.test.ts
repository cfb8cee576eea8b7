import { execFileSync } from 'node:child_process';
import { describe, expect, it } from 'vitest';
import { seal, storeKey, unseal } from './sealing';

const PASSPHRASE = 'Q7fz2kLw9mXa4Rb8Tn1Vc6Hs3Jd5Ge0Yp9Ku2Wq7Ex4Zr8Bt1Nm6Lf3Sa5Dh0Cj';

// OpenSSL reads the passphrase as the first line of its input and the data after it.
const openssl = (args: string[], input: string) =>
  execFileSync('openssl', ['enc', '-aes-256-cbc', '-md', 'md5', '-a', '-A', ...args, '-pass', 'stdin'], {
    input: `${PASSPHRASE}\n${input}`,
    stdio: 'pipe',
  }).toString();

const TEXTS = [
  ['an empty text', ''],
  ['a region', 'US'],
  ['one block exactly', '0123456789abcdef'],
  ['the login result', JSON.stringify({ user: { email: 'åsa@example.org' }, accessToken: 'a'.repeat(300) })],
  ['letters of several scripts', 'Ääkköset – 漢字 – 🙂'],
];

describe('sealed settings', () => {
  it.each(TEXTS)('open with openssl enc -d: %s', (_, text) => {
    expect(openssl(['-d'], seal(text, PASSPHRASE))).toBe(text);
  });

  it.each(TEXTS)('are read from openssl enc: %s', (_, text) => {
    const sealed = openssl(['-salt'], text).trim();
    expect(sealed.startsWith('U2FsdGVkX1')).toBe(true); // "Salted__"
    expect(unseal(sealed, PASSPHRASE)).toBe(text);
  });

  it('use a fresh salt every time', () => {
    expect(seal('US', PASSPHRASE)).not.toBe(seal('US', PASSPHRASE));
  });

  it.each([
    ['another passphrase', seal('{"accessToken":"x"}', PASSPHRASE), 'another'],
    ['a damaged text', seal('{"accessToken":"x"}', PASSPHRASE).slice(0, -8) + 'AAAAAAA=', PASSPHRASE],
    ['a text that is not sealed', 'US', PASSPHRASE],
    ['the salt alone', btoa('Salted__12345678'), PASSPHRASE],
    ['no base64', '%%%', PASSPHRASE],
  ])('do not open from %s', (_, sealed, passphrase) => {
    expect(unseal(sealed, passphrase)).toBeNull();
  });

  // Opened with the right passphrase, these are UTF-8 text with bad padding at the end: only the
  // padding tells them apart from a sealed setting.
  it.each([
    ['a last byte of 0', 'fifteen letters\x00'],
    ['a last byte past the block', 'fifteen letters' + '\x11'.repeat(17)],
    ['padding bytes that differ', 'fourteen lettr\x01\x02'],
  ])('do not open with %s', (_, plain) => {
    expect(plain.length % 16).toBe(0);
    expect(unseal(openssl(['-salt', '-nopad'], plain).trim(), PASSPHRASE)).toBeNull();
  });

  it('are stored under the hexadecimal SHA-256 of the name', () => {
    expect(storeKey('AUTH_TOKENS')).toBe(execFileSync('sha256sum', { input: 'AUTH_TOKENS' }).toString().split(' ')[0]);
  });
});
