// How the settings store seals its entries: the key is the lower-case hexadecimal SHA-256 of the
// setting's name; the value is AES-256-CBC with PKCS#7 padding in OpenSSL's salted passphrase form
// ("Salted__", an 8-byte salt, then the cipher text, as base64; key and IV by EVP_BytesToKey over
// MD5, one round), so `openssl enc -d -aes-256-cbc -md md5 -a -A` reads it with the same passphrase.

// Only the parts used, so that the start page does not carry the library's other ciphers and hashes.
import AES from 'crypto-js/aes';
import Base64 from 'crypto-js/enc-base64';
import Hex from 'crypto-js/enc-hex';
import Latin1 from 'crypto-js/enc-latin1';
import WordArray from 'crypto-js/lib-typedarrays';
import NoPadding from 'crypto-js/pad-nopadding';
import SHA256 from 'crypto-js/sha256';

export const storeKey = (name: string): string => SHA256(name).toString(Hex);

export const seal = (text: string, passphrase: string): string => AES.encrypt(text, passphrase).toString();

const SALTED = 'Salted__';
const BLOCK = 16;
const strictUtf8 = new TextDecoder('utf-8', { fatal: true });

function bytesOf(words: WordArray): Uint8Array {
  const bytes = new Uint8Array(words.sigBytes);
  for (let i = 0; i < bytes.length; i++) bytes[i] = (words.words[i >>> 2] >>> (24 - (i % 4) * 8)) & 0xff;
  return bytes;
}

// The text sealed in `sealed`, or null when it is not in the sealed form or does not open with
// this passphrase. The form carries no authentication: a wrong passphrase is told by the padding
// and by the text not being UTF-8.
export function unseal(sealed: string, passphrase: string): string | null {
  try {
    const raw = Base64.parse(sealed);
    if (raw.sigBytes < SALTED.length + 8 + BLOCK || (raw.sigBytes - SALTED.length - 8) % BLOCK !== 0) return null;
    if (Latin1.stringify(WordArray.create(raw.words.slice(0, 2), 8)) !== SALTED) return null;
    const plain = bytesOf(AES.decrypt(sealed, passphrase, { padding: NoPadding }));
    const padding = plain.at(-1) ?? 0;
    if (padding < 1 || padding > BLOCK || padding > plain.length) return null;
    for (let i = plain.length - padding; i < plain.length; i++) if (plain[i] !== padding) return null;
    return strictUtf8.decode(plain.subarray(0, plain.length - padding));
  } catch {
    return null;
  }
}
