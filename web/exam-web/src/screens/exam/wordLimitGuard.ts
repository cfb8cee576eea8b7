// The hard word limit for what does not come from the keyboard. A paste, a drop or an insertion
// from the toolbar is refused whole when it would leave the answer above the limit with more words
// than before; typed keys are judged before they land (`keyAllowedAtLimit`).

import { Extension, getText, getTextSerializersFromSchema } from '@tiptap/core';
import type { Node as PmNode } from '@tiptap/pm/model';
import { Plugin, PluginKey, type EditorState, type Transaction } from '@tiptap/pm/state';
import { countWords } from '../../exam/wordLimit';

// The meta key that marks a transaction as an insertion from the toolbar.
export const TOOLBAR_INSERTION = 'toolbarInsertion';

// The text whose words the counter counts.
export const answerText = (doc: PmNode): string =>
  getText(doc, { blockSeparator: '\n', textSerializers: getTextSerializersFromSchema(doc.type.schema) });

const fromOutsideTheKeyboard = (tr: Transaction): boolean =>
  ['paste', 'drop'].includes(tr.getMeta('uiEvent')) || tr.getMeta(TOOLBAR_INSERTION) === true;

export interface WordLimitGuardOptions {
  onRefused: () => void;
}

// The hard limit in words, or null without one, is part of the editor's state.
const guardKey = new PluginKey<number | null>('wordLimitGuard');

// The transaction that sets the hard limit (null: none).
export const hardLimitSet = (state: EditorState, limit: number | null): Transaction =>
  state.tr.setMeta(guardKey, limit).setMeta('addToHistory', false);

export const WordLimitGuard = Extension.create<WordLimitGuardOptions>({
  name: 'wordLimitGuard',
  addOptions: () => ({ onRefused: () => undefined }),
  addProseMirrorPlugins() {
    const { onRefused } = this.options;
    return [
      new Plugin<number | null>({
        key: guardKey,
        state: {
          init: () => null,
          apply: (tr, limit) => {
            const set: number | null | undefined = tr.getMeta(guardKey);
            return set === undefined ? limit : set;
          },
        },
        filterTransaction: (tr, state) => {
          const max = guardKey.getState(state) ?? null;
          if (max === null || !tr.docChanged || !fromOutsideTheKeyboard(tr)) return true;
          const words = countWords(answerText(tr.doc));
          if (words <= max || words <= countWords(answerText(state.doc))) return true;
          onRefused();
          return false;
        },
      }),
    ];
  },
});
