// The answer editor's extensions: rich text, tables, formulas, drawings and the hard word limit.
// The typing benchmark's bare editor page builds its editor from the same list.

import type { Extensions } from '@tiptap/core';
import StarterKit from '@tiptap/starter-kit';
import { BackgroundColor, Color, FontFamily, FontSize, LineHeight, TextStyle } from '@tiptap/extension-text-style';
import TextAlign from '@tiptap/extension-text-align';
import Subscript from '@tiptap/extension-subscript';
import Superscript from '@tiptap/extension-superscript';
import { TableKit } from '@tiptap/extension-table';
import { DrawingIcon } from './drawingIcon';
import { MathField } from './mathField';
import { WordLimitGuard } from './wordLimitGuard';

export const answerEditorExtensions = (onRefused: () => void): Extensions => [
  StarterKit.configure({ link: false }),
  TextStyle,
  Color,
  BackgroundColor,
  FontFamily,
  FontSize,
  LineHeight,
  TextAlign.configure({ types: ['heading', 'paragraph'] }),
  Subscript,
  Superscript,
  TableKit.configure({ table: { resizable: false } }),
  MathField,
  DrawingIcon,
  WordLimitGuard.configure({ onRefused }),
];
