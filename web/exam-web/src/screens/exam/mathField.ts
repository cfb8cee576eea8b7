// The editor's formulas: a "math-field" element whose `latex` attribute carries the formula,
// typeset with KaTeX in the text and edited in a MathLive field, whose fonts are KaTeX's too.

import { Node, type Editor } from '@tiptap/core';
import { MathfieldElement } from 'mathlive';
import katex from 'katex';
import 'katex/dist/katex.min.css';
import { uuidV4 } from '../../exam/uuid';

// The fonts come from KaTeX's style sheet under the same family names, and no sound is played.
MathfieldElement.fontsDirectory = null;
MathfieldElement.soundsDirectory = null;

// The hidden area at the bottom of the exam page that holds the on-screen math keyboard.
export const MATH_KEYBOARD_ID = 'math-keyboard';
// The space between a formula and its floating field.
const FIELD_GAP = 4;

function showKeyboard() {
  const area = document.getElementById(MATH_KEYBOARD_ID);
  const keyboard = window.mathVirtualKeyboard;
  if (area && keyboard) {
    area.classList.add('visible');
    keyboard.container = area;
    keyboard.show();
  }
}

// Where the shown keyboard begins, or the bottom of the window while it is hidden.
function keyboardTop(): number {
  const area = document.getElementById(MATH_KEYBOARD_ID);
  return area?.classList.contains('visible') ? area.getBoundingClientRect().top : window.innerHeight;
}

function hideKeyboard() {
  window.mathVirtualKeyboard?.hide();
  document.getElementById(MATH_KEYBOARD_ID)?.classList.remove('visible');
}

// The formula being edited: a MathLive field floating under the formula in the text. It cannot
// live inside the text itself, whose editing host would take its typing.
function editFormula(anchor: HTMLElement, latex: string, onInput: (latex: string) => void) {
  const field = new MathfieldElement();
  field.mathVirtualKeyboardPolicy = 'manual';
  field.value = latex;
  field.className = 'formula-editor';
  // Under its formula once the keyboard has taken its place at the bottom of the page, or above
  // the formula when the field would cover the keyboard's top (its tab row).
  const place = () => {
    anchor.scrollIntoView({ block: 'nearest' });
    const box = anchor.getBoundingClientRect();
    const below = box.bottom + FIELD_GAP;
    const top =
      below + field.offsetHeight <= keyboardTop() ? below : Math.max(0, box.top - FIELD_GAP - field.offsetHeight);
    Object.assign(field.style, { left: `${box.left}px`, top: `${top}px` });
  };
  place();
  Object.assign(field.style, {
    position: 'fixed',
    minWidth: '12rem',
    maxWidth: '60vw',
    zIndex: '1300',
    background: '#fff',
    border: '1px solid #1f4e8c',
  });
  field.addEventListener('input', () => onInput(field.value));
  field.addEventListener('focus', () => {
    showKeyboard();
    requestAnimationFrame(place);
  });
  field.addEventListener('blur', () => {
    hideKeyboard();
    field.remove();
  });
  field.addEventListener('keydown', (event) => {
    // Backspace belongs to the field: neither the editor nor the page's key blocking sees it.
    if (event.key === 'Backspace') event.stopPropagation();
    if (event.key === 'Escape' || event.key === 'Enter') field.blur();
  });
  document.body.appendChild(field);
  requestAnimationFrame(() => field.focus());
}

function typeset(element: HTMLElement, latex: string) {
  if (latex) katex.render(latex, element, { throwOnError: false, displayMode: false });
  else element.textContent = '\u2b1a';
  element.dataset.latex = latex;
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
      const dom = document.createElement('span');
      dom.className = 'formula-node';
      if (node.attrs.id) dom.dataset.formulaId = node.attrs.id;
      typeset(dom, node.attrs.latex ?? '');
      dom.addEventListener('click', () => {
        if (!editor.isEditable) return;
        editFormula(dom, dom.dataset.latex ?? '', (latex) => {
          const pos = getPos();
          if (typeof pos === 'number') editor.view.dispatch(editor.view.state.tr.setNodeAttribute(pos, 'latex', latex));
        });
      });
      return {
        dom,
        ignoreMutation: () => true,
        update(updated) {
          if (updated.type.name !== 'mathField') return false;
          if (dom.dataset.latex !== updated.attrs.latex) typeset(dom, updated.attrs.latex ?? '');
          return true;
        },
      };
    };
  },
});

// Inserts a space, a new empty formula and a space at the caret, and puts the caret into it.
export function insertFormula(editor: Editor): string {
  const id = uuidV4();
  editor
    .chain()
    .focus()
    .insertContent([
      { type: 'text', text: ' ' },
      { type: 'mathField', attrs: { id, latex: '' } },
      { type: 'text', text: ' ' },
    ])
    .run();
  requestAnimationFrame(() => document.querySelector<HTMLElement>(`[data-formula-id="${id}"]`)?.click());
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
