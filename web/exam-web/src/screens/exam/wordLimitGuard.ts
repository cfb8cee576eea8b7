// The hard word limit for what does not come from the keyboard. A paste, a drop or an insertion
// from the toolbar is refused whole when it would leave the answer above the limit with more words
// than before; typed keys are judged before they land (`keyAllowedAtLimit`).

import { Extension, getText, getTextSerializersFromSchema } from '@tiptap/core';
import type { Node as PmNode } from '@tiptap/pm/model';
import { Plugin, PluginKey, type Transaction } from '@tiptap/pm/state';
import { countWords } from '../../exam/wordLimit';

// The meta key that marks a transaction as an insertion from the toolbar.
export const TOOLBAR_INSERTION = 'toolbarInsertion';

// The text whose words the counter counts.
export const answerText = (doc: PmNode): string =>
  getText(doc, { blockSeparator: '\n', textSerializers: getTextSerializersFromSchema(doc.type.schema) });

const fromOutsideTheKeyboard = (tr: Transaction): boolean =>
  ['paste', 'drop'].includes(tr.getMeta('uiEvent')) || tr.getMeta(TOOLBAR_INSERTION) === true;

export interface WordLimitGuardOptions {
  // The hard limit in words, or null without one.
  limit: () => number | null;
  onRefused: () => void;
}

export const WordLimitGuard = Extension.create<WordLimitGuardOptions>({
  name: 'wordLimitGuard',
  addOptions: () => ({ limit: () => null, onRefused: () => undefined }),
  addProseMirrorPlugins() {
    const { limit, onRefused } = this.options;
    return [
      new Plugin({
        key: new PluginKey('wordLimitGuard'),
        filterTransaction: (tr, state) => {
          const max = limit();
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
