// The drawing tool on screen, which the end of the exam (the time running out, a forced hand-in)
// asks to save its drawing into the answer, so that the answers handed in hold it.

let saveOnScreen: (() => void) | null = null;

export function onOpenDrawing(save: () => void): () => void {
  saveOnScreen = save;
  return () => {
    if (saveOnScreen === save) saveOnScreen = null;
  };
}

// Saves the drawing on the drawing tool, when one is open.
export function saveOpenDrawing(): void {
  saveOnScreen?.();
}
