// Keeps the page from being left or changed by the browser's own gestures: no context menu,
// no Backspace or Command+Left/Right navigation outside text fields and editable content (the
// answer editor), and no back and forward mouse buttons.

const TEXT_FIELDS = new Set(['INPUT', 'SELECT', 'TEXTAREA']);
const BACK_AND_FORWARD_BUTTONS = new Set([3, 4]);

function isNavigationKey(event: KeyboardEvent): boolean {
  return event.key === 'Backspace' || (event.metaKey && (event.key === 'ArrowLeft' || event.key === 'ArrowRight'));
}

export function blockInputs(target: Window = window): () => void {
  const prevent = (event: Event) => event.preventDefault();
  const onKey = (event: KeyboardEvent) => {
    const element = event.target as HTMLElement | null;
    const editable = TEXT_FIELDS.has(element?.tagName ?? '') || Boolean(element?.isContentEditable);
    if (isNavigationKey(event) && !editable) event.preventDefault();
  };
  const onMouse = (event: MouseEvent) => {
    if (BACK_AND_FORWARD_BUTTONS.has(event.button)) event.preventDefault();
  };
  target.addEventListener('contextmenu', prevent);
  target.addEventListener('keydown', onKey);
  target.addEventListener('mousedown', onMouse);
  target.addEventListener('mouseup', onMouse);
  return () => {
    target.removeEventListener('contextmenu', prevent);
    target.removeEventListener('keydown', onKey);
    target.removeEventListener('mousedown', onMouse);
    target.removeEventListener('mouseup', onMouse);
  };
}
