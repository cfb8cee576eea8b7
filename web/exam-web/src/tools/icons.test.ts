import { describe, expect, it } from 'vitest';
import { TOOL_ICONS, toolIconName } from './icons';

describe('toolIconName', () => {
  it.each([
    ['CALCULATOR', 'CALCULATOR'],
    ['FUNCTION', 'FUNCTION'],
    ['', 'PENCIL_RULER'],
    ['calculator', 'PENCIL_RULER'],
    ['UNKNOWN', 'PENCIL_RULER'],
    ['toString', 'PENCIL_RULER'],
  ])('%s shows %s', (logo, name) => expect(toolIconName(logo)).toBe(name));

  it('has 45 names and shares pictures only where meant to', () => {
    expect(Object.keys(TOOL_ICONS)).toHaveLength(45);
    const shared = [
      ['FLASK', 'ATOM_ALT'],
      ['CALCULATOR', 'CALCULATOR_ALT'],
      ['GRADUATION_CAP', 'USER_GRADUATE'],
      ['CHALKBOARD_TEACHER', 'CHALKBOARD'],
      ['GLOBE_EUROPE', 'ATLAS'],
    ];
    for (const [a, b] of shared) expect(TOOL_ICONS[a]).toBe(TOOL_ICONS[b]);
    expect(new Set(Object.values(TOOL_ICONS)).size).toBe(45 - shared.length);
  });
});
