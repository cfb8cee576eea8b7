// What the answer editor reports of its text on each change: the HTML, the word count and the
// drawings. Each is worked out per top-level block and kept with that block; a change leaves the
// blocks it did not touch as they were (ProseMirror shares them between documents), so a key
// costs the work of the block it changed, not of the whole answer.

import { getTextBetween, getTextSerializersFromSchema } from '@tiptap/core';
import { DOMSerializer, type Node as PmNode, type Schema } from '@tiptap/pm/model';
import { countWords } from '../../exam/wordLimit';

function perBlock<T>(cache: WeakMap<PmNode, T>, doc: PmNode, work: (block: PmNode, offset: number) => T): T[] {
  const values: T[] = [];
  doc.forEach((block, offset) => {
    let value = cache.get(block);
    if (value === undefined) {
      value = work(block, offset);
      cache.set(block, value);
    }
    values.push(value);
  });
  return values;
}

const wordCounts = new WeakMap<PmNode, number>();
const textSerializers = new WeakMap<Schema, ReturnType<typeof getTextSerializersFromSchema>>();

function textOptions(schema: Schema) {
  let serializers = textSerializers.get(schema);
  if (!serializers) textSerializers.set(schema, (serializers = getTextSerializersFromSchema(schema)));
  return { blockSeparator: '\n', textSerializers: serializers };
}

// The words of the answer's text (`answerText`): blocks are apart by a line break there, so no
// word spans two of them.
export function answerWordCount(doc: PmNode): number {
  const options = textOptions(doc.type.schema);
  const counts = perBlock(wordCounts, doc, (block, offset) =>
    countWords(getTextBetween(doc, { from: offset, to: offset + block.nodeSize }, options)),
  );
  return counts.reduce((sum, count) => sum + count, 0);
}

// The words of the answer's text with a break between words at each of `breaks` (positions in
// `doc`): the count once the text that ends there is ended, whatever follows it. Only the blocks
// that hold a break are counted again.
export function answerWordCountWithBreaks(doc: PmNode, breaks: number[]): number {
  const options = textOptions(doc.type.schema);
  let count = answerWordCount(doc);
  doc.forEach((block, offset) => {
    const end = offset + block.nodeSize;
    const inside = breaks.filter((at) => at > offset && at < end).sort((a, b) => a - b);
    if (inside.length === 0) return;
    const bounds = [offset, ...inside, end];
    const pieces = inside.concat(end).map((to, index) => getTextBetween(doc, { from: bounds[index], to }, options));
    count += countWords(pieces.join('\n')) - wordCounts.get(block)!;
  });
  return count;
}

const htmls = new WeakMap<PmNode, string>();
// The blocks' elements are made in a document of their own, where nothing they name (a picture's
// address) starts loading.
let inertDocument: Document | undefined;

// The HTML of the whole text, as the editor's getHTML gives it.
export function answerHtml(doc: PmNode): string {
  const serializer = DOMSerializer.fromSchema(doc.type.schema);
  inertDocument ??= document.implementation.createHTMLDocument();
  const target = inertDocument;
  return perBlock(
    htmls,
    doc,
    (block) => (serializer.serializeNode(block, { document: target }) as Element).outerHTML,
  ).join('');
}

const drawingIds = new WeakMap<PmNode, string[]>();

// The `svg-id` of every drawing icon in the text, in order.
export function answerDrawings(doc: PmNode): string[] {
  return perBlock(drawingIds, doc, (block) => {
    const ids: string[] = [];
    block.descendants((node) => {
      if (node.type.name === 'drawingIcon') ids.push(node.attrs.svgId);
    });
    return ids;
  }).flat();
}
