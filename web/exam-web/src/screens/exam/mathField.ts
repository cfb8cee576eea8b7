// The editor's formulas: a "math-field" element whose `latex` attribute carries the formula.
// Editing runs in a MathLive field; its fonts are KaTeX's, served with the style sheet.

import { Node, type Editor } from '@tiptap/core';
import { MathfieldElement } from 'mathlive';
import 'katex/dist/katex.min.css';

// The fonts come from KaTeX's style sheet under the same family names, and no sound is played.
MathfieldElement.fontsDirectory = null;
MathfieldElement.soundsDirectory = null;

// The hidden area at the bottom of the exam page that holds the on-screen math keyboard.
export const MATH_KEYBOARD_ID = 'math-keyboard';

function showKeyboard(field: HTMLElement) {
  const area = document.getElementById(MATH_KEYBOARD_ID);
  const keyboard = window.mathVirtualKeyboard;
  if (area && keyboard) {
    area.classList.add('visible');
    keyboard.container = area;
    keyboard.show();
  }
  field.scrollIntoView({ block: 'nearest' });
}

function hideKeyboard() {
  window.mathVirtualKeyboard?.hide();
  document.getElementById(MATH_KEYBOARD_ID)?.classList.remove('visible');
}

export const MathField = Node.create({
  name: 'mathField',
  group: 'inline',
  inline: true,
  atom: true,
  selectable: true,
  addAttributes() {
    return { id: { default: null }, latex: { default: '' } };
  },
  // Pasted formulas keep only their attributes.
  parseHTML() {
    return [{ tag: 'math-field' }];
  },
  renderHTML({ HTMLAttributes }) {
    return ['math-field', HTMLAttributes];
  },
  addNodeView() {
    return ({ node, getPos, editor }) => {
      const field = new MathfieldElement();
      field.mathVirtualKeyboardPolicy = 'manual';
      field.value = node.attrs.latex ?? '';
      if (node.attrs.id) field.id = node.attrs.id;
      field.setAttribute('latex', node.attrs.latex ?? '');
      field.style.maxWidth = '100%';
      field.style.whiteSpace = 'normal';
      field.readOnly = !editor.isEditable;
      field.addEventListener('input', () => {
        const pos = getPos();
        if (typeof pos !== 'number') return;
        field.setAttribute('latex', field.value);
        editor.view.dispatch(editor.view.state.tr.setNodeAttribute(pos, 'latex', field.value));
      });
      field.addEventListener('focus', () => showKeyboard(field));
      field.addEventListener('blur', hideKeyboard);
      // Backspace belongs to the field: neither the editor nor the page's key blocking sees it.
      field.addEventListener('keydown', (event) => {
        if (event.key === 'Backspace') event.stopPropagation();
      });
      return {
        dom: field,
        stopEvent: () => true,
        ignoreMutation: () => true,
        update(updated) {
          if (updated.type.name !== 'mathField') return false;
          if (field.value !== updated.attrs.latex) field.value = updated.attrs.latex;
          field.setAttribute('latex', updated.attrs.latex ?? '');
          return true;
        },
      };
    };
  },
});

// Inserts a space, a new empty formula and a space at the caret, and puts the caret into it.
export function insertFormula(editor: Editor): string {
  const id = crypto.randomUUID();
  editor
    .chain()
    .focus()
    .insertContent([
      { type: 'text', text: ' ' },
      { type: 'mathField', attrs: { id, latex: '' } },
      { type: 'text', text: ' ' },
    ])
    .run();
  requestAnimationFrame(() => (document.getElementById(id) as HTMLElement | null)?.focus());
  return id;
}

// Formulas in pasted HTML lose their inner content and style and get a space after them.
export function cleanPastedFormulas(html: string): string {
  if (!html.includes('math-field')) return html;
  const template = document.createElement('template');
  template.innerHTML = html;
  for (const field of template.content.querySelectorAll('math-field')) {
    field.replaceChildren();
    field.removeAttribute('style');
    field.after(' ');
  }
  return template.innerHTML;
}
