// The hard word limit, judged on the text a change leaves: a change that adds a word past the limit
// is refused whatever brought it (a key, a paste, a drop, the toolbar, an input method or a dead
// key, a spelling correction). A composition of which one step is refused is undone whole. Keys are
// judged before they land as well (`keyRefusedAtLimit`), for what only the keys before them tell.
// Undo and redo are never refused: they go back to texts the limit took.

import { Extension, getText, getTextSerializersFromSchema } from '@tiptap/core';
import { Slice, type Node as PmNode } from '@tiptap/pm/model';
import { isHistoryTransaction } from '@tiptap/pm/history';
import { Plugin, PluginKey, type EditorState, type Transaction } from '@tiptap/pm/state';
import { Mapping, ReplaceStep } from '@tiptap/pm/transform';
import type { EditorView } from '@tiptap/pm/view';
import { keyRefusedAtLimit } from '../../exam/wordLimit';
import { answerWordCount, answerWordCountWithBreaks } from './answerReport';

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

// A step that changes nothing, by which the guard takes steps out of the undo history.
const unchanged = (state: EditorState): Transaction =>
  state.tr
    .step(new ReplaceStep(0, 0, Slice.empty))
    .setMeta(UNDOING, true)
    .setMeta('addToHistory', false);

// Where the text that `tr` puts in ends, in the document after it and, in the same order, before it.
// Text that a later step puts in where an earlier one's ends carries it on (a redo of typing puts
// it back a character a step).
function insertionEnds(tr: Transaction): { after: number[]; before: number[] } {
  const after: number[] = [];
  tr.mapping.maps.forEach((map, index) =>
    map.forEach((_oldStart, _oldEnd, newStart, newEnd) => {
      if (newEnd > newStart) after.push(tr.mapping.slice(index + 1).map(newEnd, 1));
    }),
  );
  const back = tr.mapping.invert();
  return { after, before: after.map((at) => back.map(at, 1)) };
}

// The text as it was before the last change that only took text out, and the way from there to
// the text now: where letters were taken from a word's start, the letters typed there next take
// their place in that word (Backspace and a capital), where they would start a word of their own
// in front of it anywhere else.
interface Deletion {
  before: PmNode;
  since: Mapping;
  // The composition that began right after the deletion, whose steps are that next change.
  composition?: number;
}

// Whether every step of `tr` only takes text out.
const onlyDeletes = (tr: Transaction): boolean =>
  tr.steps.every((step) => {
    let inserts = false;
    step.getMap().forEach((_oldStart, _oldEnd, newStart, newEnd) => void (inserts ||= newEnd > newStart));
    return !inserts;
  });

// The deletion that `tr`, applied to `doc`, is, if it only takes text out.
const deleted = (tr: Transaction, doc: PmNode): Deletion | null =>
  onlyDeletes(tr) ? { before: doc, since: new Mapping(tr.mapping.maps.slice()) } : null;

// Whether `tr` adds a word to the text of `doc` and leaves more than `max`. It adds one where it
// raises the count, and where the text it puts in, once ended, would count a word more than the
// text it replaced: letters typed in front of a word join that word while they are typed, and the
// space that would end them then splits it, so the new word has to be told apart where it starts.
// Right after a deletion, the text it replaced is the text before that deletion.
function addsWordPast(tr: Transaction, doc: PmNode, max: number, deletion: Deletion | null): boolean {
  const words = answerWordCount(tr.doc);
  if (words > max && words > answerWordCount(doc)) return true;
  const ends = insertionEnds(tr);
  if (ends.after.length === 0) return false;
  const ended = answerWordCountWithBreaks(tr.doc, ends.after);
  if (ended <= max || ended <= answerWordCountWithBreaks(doc, ends.before)) return false;
  if (!deletion) return true;
  const back = deletion.since.invert();
  const beforeDeletion = ends.before.map((at) => back.map(at, 1));
  return ended > answerWordCountWithBreaks(deletion.before, beforeDeletion);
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
    // The state in which a change was last refused, which the refusal left as it was.
    let refusedIn: EditorState | null = null;
    const refuse = (state: EditorState) => {
      refusedIn = state;
      onRefused();
    };
    let composition: Composition | null = null;
    let deletion: Deletion | null = null;
    // WebKitGTK ends a composition before the text it makes goes in ("insertFromComposition"):
    // the next change is still that composition's.
    let composedTextComing = false;
    // Right after the refused step: the browser may give up the composition there without
    // ending it, so no later event can be waited for. The steps of it that were accepted leave the
    // undo history with it (as the collaboration module drops steps it rebased away, which needs
    // the history to keep every step as an item of its own), unless the text changed meanwhile;
    // so do steps that left the text as it was (WebKitGTK puts a dead key's accent in and takes it
    // out again before its letter comes), by a step that changes nothing.
    const undoComposition = ({ before, accepted }: Composition, refusedDoc: PmNode) =>
      setTimeout(() => {
        if (!view || view.isDestroyed) return;
        const { state } = view;
        const rebase = state.doc === refusedDoc;
        const undo = restored(state, before) ?? (rebase && accepted > 0 ? unchanged(state) : null);
        if (undo) view.dispatch(rebase ? undo.setMeta('rebased', accepted) : undo);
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
          // At the limit, keys are judged before they land too.
          handleKeyDown: (editorView, event) => {
            const { state } = editorView;
            const max = guardKey.getState(state) ?? null;
            if (max === null || answerWordCount(state.doc) < max || !keyRefusedAtLimit(event, refusedIn === state))
              return false;
            refuse(state);
            return true;
          },
          handleDOMEvents: {
            // A composition given up without its end keeps its id for the next one.
            compositionstart: () => void (composition = null),
            keydown: () => void (composedTextComing = false),
            beforeinput: (_view, event) => void (composedTextComing = event.inputType === 'insertFromComposition'),
          },
        },
        filterTransaction: (tr, state) => {
          const max = guardKey.getState(state) ?? null;
          if (!tr.docChanged) return true;
          if (max === null || tr.getMeta(UNDOING)) {
            deletion = null;
            return true;
          }
          if (isHistoryTransaction(tr)) {
            deletion = deleted(tr, state.doc);
            return true;
          }
          const id: number | undefined =
            tr.getMeta('composition') ?? (composedTextComing ? composition?.id : undefined);
          composedTextComing = false;
          if (id === undefined) composition = null;
          else if (composition?.id !== id) composition = { id, before: state.doc, accepted: 0, refused: false };
          if (composition?.refused) return false;
          // The change right after a deletion, or a step of the composition that began there.
          const afterDeletion =
            deletion && (deletion.composition === undefined || deletion.composition === id) ? deletion : null;
          if (!addsWordPast(tr, state.doc, max, afterDeletion)) {
            if (composition) composition.accepted += tr.steps.length;
            deletion = deleted(tr, state.doc);
            if (!deletion && afterDeletion && id !== undefined) {
              deletion = afterDeletion;
              deletion.composition = id;
              deletion.since.appendMapping(tr.mapping);
            }
            return true;
          }
          if (composition) {
            composition.refused = true;
            undoComposition(composition, state.doc);
          }
          refuse(state);
          return false;
        },
      }),
    ];
  },
});
