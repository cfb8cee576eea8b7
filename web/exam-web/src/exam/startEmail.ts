// The e-mail address a USB exam is taken under. Before the at sign: dot-separated runs without
// brackets, backslash, dot, comma, semicolon, colon, white space, at sign and double quote, or
// any quoted text; after it: an IPv4 address in square brackets, or labels of ASCII letters,
// digits, hyphens and å, ä, ö, each followed by a dot, and a last part of two or more letters.
const EMAIL_PATTERN =
  /^(([^<>()[\]\\.,;:\s@"]+(\.[^<>()[\]\\.,;:\s@"]+)*)|(".+"))@((\[[0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3}\])|(([a-zA-Z\-0-9åäöÅÄÖ]+\.)+[a-zA-Z]{2,}))$/;

export const isValidEmail = (email: string): boolean => EMAIL_PATTERN.test(email);
