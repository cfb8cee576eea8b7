// How the settings store seals its entries: the key is the lower-case hexadecimal SHA-256 of the
// setting's name; the value is AES-256-CBC with PKCS#7 padding in OpenSSL's salted passphrase form
// ("Salted__", an 8-byte salt, then the cipher text, as base64; key and IV by EVP_BytesToKey over
// MD5, one round), so `openssl enc -d -aes-256-cbc -md md5 -a -A` reads it with the same passphrase.

import CryptoJS from 'crypto-js';

export const storeKey = (name: string): string => CryptoJS.SHA256(name).toString(CryptoJS.enc.Hex);

export const seal = (text: string, passphrase: string): string => CryptoJS.AES.encrypt(text, passphrase).toString();

const SALTED = 'Salted__';
const BLOCK = 16;
const strictUtf8 = new TextDecoder('utf-8', { fatal: true });

function bytesOf(words: CryptoJS.lib.WordArray): Uint8Array {
  const bytes = new Uint8Array(words.sigBytes);
  for (let i = 0; i < bytes.length; i++) bytes[i] = (words.words[i >>> 2] >>> (24 - (i % 4) * 8)) & 0xff;
  return bytes;
}

// The text sealed in `sealed`, or null when it is not in the sealed form or does not open with
// this passphrase. The form carries no authentication: a wrong passphrase is told by the padding
// and by the text not being UTF-8.
export function unseal(sealed: string, passphrase: string): string | null {
  try {
    const raw = CryptoJS.enc.Base64.parse(sealed);
    if (raw.sigBytes < SALTED.length + 8 + BLOCK || (raw.sigBytes - SALTED.length - 8) % BLOCK !== 0) return null;
    if (CryptoJS.enc.Latin1.stringify(CryptoJS.lib.WordArray.create(raw.words.slice(0, 2), 8)) !== SALTED) return null;
    const plain = bytesOf(CryptoJS.AES.decrypt(sealed, passphrase, { padding: CryptoJS.pad.NoPadding }));
    const padding = plain.at(-1) ?? 0;
    if (padding < 1 || padding > BLOCK || padding > plain.length) return null;
    for (let i = plain.length - padding; i < plain.length; i++) if (plain[i] !== padding) return null;
    return strictUtf8.decode(plain.subarray(0, plain.length - padding));
  } catch {
    return null;
  }
}
