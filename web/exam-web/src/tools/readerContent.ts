// What the Immersive Reader reads: the exam information, the question on screen (its word gaps
// marked, the choices listed) or the student's answer to it.

import type { AnyQuestion, ChoiceOption, TextualAnswer } from '../exam/model';

export interface ReaderChunk {
  content: string;
  mimeType: 'text/html';
}
export interface ReaderContent {
  title: string;
  chunks: ReaderChunk[];
}

const html = (content: string): ReaderChunk => ({ content, mimeType: 'text/html' });

// The reader refuses an empty list of chunks.
const content = (title: string, chunks: ReaderChunk[]): ReaderContent => ({
  title,
  chunks: chunks.length > 0 ? chunks : [html('')],
});

const escapeText = (text: string) =>
  text.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');

// Each word gap becomes "[" + its label + "]"; the HTML is parsed inert, nothing in it runs.
export function markWordGaps(body: string, gapLabel: string): string {
  const template = document.createElement('template');
  template.innerHTML = body;
  for (const gap of template.content.querySelectorAll('[qz-wg-id]'))
    gap.replaceWith(document.createTextNode(`[${gapLabel}]`));
  return template.innerHTML;
}

export function examInformationContent(title: string, descriptionHtml: string): ReaderContent {
  return content(title, descriptionHtml ? [html(descriptionHtml)] : []);
}

export function questionContent(question: AnyQuestion, gapLabel: string): ReaderContent {
  const base = question.questionBase;
  const chunks = [html(markWordGaps(base.bodyHtml, gapLabel))];
  const options = (question as { options?: ChoiceOption[] }).options;
  if (options && options.length > 0)
    chunks.push(html(`<ul>${options.map((option) => `<li>${escapeText(option.title)}</li>`).join('')}</ul>`));
  return content(base.title, chunks);
}

export function answerContent(title: string, answer: TextualAnswer | undefined): ReaderContent {
  const block = answer?.answerBlocks.find((candidate) => candidate.body !== '');
  return content(title, block ? [html(block.body)] : []);
}
