// The copy and cut rules of an exam. With external paste allowed, whatever the student copies
// becomes the approved clipboard text; without it, only text copied inside an editable field
// (the answer editor, a gap input) does, and copying anywhere else is refused. The page copies
// the selection itself; the native side is told which text it may keep on the clipboard.

import { NATIVE_COMMANDS } from '../native/commands';
import { invoke } from '../native/bridge';
import { errorMessage } from '../native/errors';
import { logError } from '../native/log';
import type { AppThunk, RootState } from '../store';

export const copyAllowed = (allowExternalPaste: boolean, editableFieldFocused: boolean): boolean =>
  allowExternalPaste || editableFieldFocused;

// The selected text, also inside an input, whose selection the document's does not show.
function selectedText(): string {
  const active = document.activeElement;
  if (active instanceof HTMLInputElement || active instanceof HTMLTextAreaElement)
    return active.value.slice(active.selectionStart ?? 0, active.selectionEnd ?? 0);
  return window.getSelection()?.toString() ?? '';
}

// Applies the rules to every copy and cut in the page until the returned function is called.
export const applyClipboardRules = (): AppThunk<() => void> => (_, getState) => {
  const onCopy = (event: ClipboardEvent) => {
    const { exam } = getState();
    if (!copyAllowed(exam.examDetails?.allowExternalPaste ?? false, exam.isEditableFieldFocused)) {
      event.preventDefault();
      return;
    }
    invoke(NATIVE_COMMANDS.CLIPBOARD.SET, { text: selectedText() }).catch((error: unknown) => {
      void logError(`setClipboardFromSelection failed: ${errorMessage(error)}`);
    });
  };
  document.addEventListener('copy', onCopy, true);
  document.addEventListener('cut', onCopy, true);
  return () => {
    document.removeEventListener('copy', onCopy, true);
    document.removeEventListener('cut', onCopy, true);
  };
};

// Focusing an editable field empties the clipboard first when nothing from outside may be pasted.
export function clearClipboardOnFocus(focused: boolean, state: RootState): void {
  if (focused && !state.exam.examDetails?.allowExternalPaste)
    void invoke(NATIVE_COMMANDS.CLIPBOARD.CLEAR).catch(() => undefined);
}
