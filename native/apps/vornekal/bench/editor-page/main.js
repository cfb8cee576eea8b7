// The typing bench's reference page: a bare editor of the same library with the answer editor's
// own extensions, and nothing else. The bench drives it with keys: F2 puts in the answer it
// serves at /answer.html with the caret at its end, F3 puts it in without the focus, F4 asks for
// the text's length. The page answers with requests to /report?<what>=<length>&view=<w>x<h>.
import { Editor } from '@tiptap/core';
import { answerEditorExtensions } from '@exam-web/screens/exam/editorExtensions';

const editor = new Editor({
  element: document.getElementById('editor'),
  extensions: answerEditorExtensions(() => undefined),
  editorProps: { attributes: { class: 'answer-editor', spellcheck: 'false' } },
});
const report = (what) =>
  fetch(`/report?${what}=${editor.state.doc.textContent.length}&view=${innerWidth}x${innerHeight}`);

addEventListener('keydown', async (event) => {
  if (event.key === 'F2' || event.key === 'F3') {
    event.preventDefault();
    const answer = await fetch('/answer.html', { cache: 'no-store' });
    editor.commands.setContent(await answer.text());
    if (event.key === 'F2') editor.commands.focus('end');
    else editor.commands.blur();
    report('ready');
  } else if (event.key === 'F4') {
    event.preventDefault();
    report('length');
  }
});
report('loaded');
