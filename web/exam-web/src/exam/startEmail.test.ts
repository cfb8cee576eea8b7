import { describe, expect, it } from 'vitest';
import { isValidEmail } from './startEmail';

describe('e-mail of a USB exam', () => {
  it.each([
    ['student@school.fi', true],
    ['first.last@mail.school.edu', true],
    ['o+tag@school.se', true],
    ['"any text, even @ and spaces"@school.fi', true],
    ['student@[192.168.0.1]', true],
    ['student@skåne-skola.se', true],
    ['STUDENT@ÄÖÅ.FI', true],
    ['student@school.f', false],
    ['student@school', false],
    ['student@school.fi1', false],
    ['.student@school.fi', false],
    ['first..last@school.fi', false],
    ['stu dent@school.fi', false],
    ['stu(dent@school.fi', false],
    ['student@@school.fi', false],
    ['student@[1234.1.1.1]', false],
    ['student@sch_ool.fi', false],
    ['student@ü.fi', false],
    ['', false],
    ['@school.fi', false],
    ['student@', false],
  ])('%j is valid: %j', (email, valid) => {
    expect(isValidEmail(email)).toBe(valid);
  });
});
