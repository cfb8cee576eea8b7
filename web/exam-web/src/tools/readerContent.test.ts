// @vitest-environment jsdom
import { describe, expect, it } from 'vitest';
import type { AnyQuestion, TextualAnswer } from '../exam/model';
import { answerContent, examInformationContent, questionContent } from './readerContent';

const base = (bodyHtml: string) => ({
  questionId: '1',
  title: 'Rivers',
  about: '',
  bodyHtml,
  maxScore: 1,
  onlineResources: [],
  isBookmarked: false,
  isAnswered: false,
});
const chunk = (content: string) => ({ content, mimeType: 'text/html' });

describe('questionContent', () => {
  it.each([
    ['textual', { questionBase: base('<p>Name one.</p>') }, [chunk('<p>Name one.</p>')]],
    [
      'word gap',
      {
        questionBase: base(
          '<p>The <span qz-wg-id="g1" qz-wg-width="80"></span> flows into <span qz-wg-id="g2"></span>.</p>',
        ),
      },
      [chunk('<p>The [WORD GAP] flows into [WORD GAP].</p>')],
    ],
    [
      'choice',
      { questionBase: base('<p>Longest?</p>'), options: [{ title: 'Nile' }, { title: 'Amazon <& Co>' }] },
      [chunk('<p>Longest?</p>'), chunk('<ul><li>Nile</li><li>Amazon &lt;&amp; Co&gt;</li></ul>')],
    ],
    ['empty body', { questionBase: base('') }, [chunk('')]],
  ])('%s', (_, question, chunks) => {
    expect(questionContent(question as unknown as AnyQuestion, 'WORD GAP')).toEqual({ title: 'Rivers', chunks });
  });
});

describe('answerContent', () => {
  const answer = (...bodies: string[]) =>
    ({ answerBlocks: bodies.map((body, blockId) => ({ blockId, type: 1, body, wordCount: 0 })) }) as TextualAnswer;
  it.each([
    ['first block', answer('<p>Mine</p>', '<svg/>'), chunk('<p>Mine</p>')],
    ['first non-empty block', answer('', '<svg></svg>'), chunk('<svg></svg>')],
    ['no text: one empty chunk', answer('', ''), chunk('')],
    ['no answer: one empty chunk', undefined, chunk('')],
  ])('%s', (_, value, expected) =>
    expect(answerContent('Rivers', value)).toEqual({ title: 'Rivers', chunks: [expected] }),
  );
});

describe('examInformationContent', () => {
  it.each([
    ['<p>Read all.</p>', [chunk('<p>Read all.</p>')]],
    ['', [chunk('')]],
  ])('%s', (description, chunks) =>
    expect(examInformationContent('Biology', description)).toEqual({ title: 'Biology', chunks }),
  );
});
