// The hard word limit, judged on the text a change leaves: a change that raises the count above the
// limit is refused whatever brought it (a key, a paste, a drop, the toolbar, an input method or a
// dead key, a spelling correction). A composition of which one step is refused is undone whole.
// Keys are judged before they land as well (`keyAtLimit`), but for the separators, which only the
// text they leave can judge.

import { Extension, getText, getTextSerializersFromSchema } from '@tiptap/core';
import type { Node as PmNode } from '@tiptap/pm/model';
import { Plugin, PluginKey, type EditorState, type Transaction } from '@tiptap/pm/state';
import type { EditorView } from '@tiptap/pm/view';
import { answerWordCount } from './answerReport';

// The text whose words the counter counts.
export const answerText = (doc: PmNode): string =>
  getText(doc, { blockSeparator: '\n', textSerializers: getTextSerializersFromSchema(doc.type.schema) });

export interface WordLimitGuardOptions {
  onRefused: () => void;
}

// The hard limit in words, or null without one, is part of the editor's state.
const guardKey = new PluginKey<number | null>('wordLimitGuard');
// Marks the guard's own undoing of a composition, which it lets through.
const UNDOING = 'wordLimitGuardUndo';

// The transaction that sets the hard limit (null: none).
export const hardLimitSet = (state: EditorState, limit: number | null): Transaction =>
  state.tr.setMeta(guardKey, limit).setMeta('addToHistory', false);

// Puts back the content `before` held where the state's document differs from it; null when
// nothing differs.
function restored(state: EditorState, before: PmNode): Transaction | null {
  const start = before.content.findDiffStart(state.doc.content);
  const end = before.content.findDiffEnd(state.doc.content);
  if (start === null || !end) return null;
  // Next to a repeated character the common end can lie before the common start: both ends move
  // forward by as much.
  const overlap = Math.max(0, start - Math.min(end.a, end.b));
  return state.tr
    .replace(start, end.b + overlap, before.slice(start, end.a + overlap))
    .setMeta(UNDOING, true)
    .setMeta('addToHistory', false);
}

// The composition under way: the document before its first change, the steps of it that were
// accepted, and whether a step of it was refused, after which the rest of it is refused too.
interface Composition {
  id: number;
  before: PmNode;
  accepted: number;
  refused: boolean;
}

export const WordLimitGuard = Extension.create<WordLimitGuardOptions>({
  name: 'wordLimitGuard',
  addOptions: () => ({ onRefused: () => undefined }),
  addProseMirrorPlugins() {
    const { onRefused } = this.options;
    let view: EditorView | null = null;
    let composition: Composition | null = null;
    // Right after the refused step: the browser may give up the composition there without
    // ending it, so no later event can be waited for. The steps of it that were accepted leave the
    // undo history with it (as the collaboration module drops steps it rebased away, which needs
    // the history to keep every step as an item of its own), unless the text changed meanwhile.
    const undoComposition = ({ before, accepted }: Composition, refusedIn: PmNode) =>
      setTimeout(() => {
        if (!view || view.isDestroyed) return;
        const undo = restored(view.state, before);
        if (!undo) return;
        view.dispatch(view.state.doc === refusedIn ? undo.setMeta('rebased', accepted) : undo);
      });
    return [
      new Plugin<number | null>({
        key: guardKey,
        historyPreserveItems: true,
        state: {
          init: () => null,
          apply: (tr, limit) => {
            const set: number | null | undefined = tr.getMeta(guardKey);
            return set === undefined ? limit : set;
          },
        },
        view: (editorView) => {
          view = editorView;
          return { destroy: () => void (view = null) };
        },
        props: {
          // A composition given up without its end keeps its id for the next one.
          handleDOMEvents: {
            compositionstart: () => void (composition = null),
          },
        },
        filterTransaction: (tr, state) => {
          const max = guardKey.getState(state) ?? null;
          if (max === null || !tr.docChanged || tr.getMeta(UNDOING)) return true;
          const id: number | undefined = tr.getMeta('composition');
          if (id === undefined) composition = null;
          else if (composition?.id !== id) composition = { id, before: state.doc, accepted: 0, refused: false };
          if (composition?.refused) return false;
          const words = answerWordCount(tr.doc);
          if (words <= max || words <= answerWordCount(state.doc)) {
            if (composition) composition.accepted += tr.steps.length;
            return true;
          }
          if (composition) {
            composition.refused = true;
            undoComposition(composition, state.doc);
          }
          onRefused();
          return false;
        },
      }),
    ];
  },
});
