// A drawing inside the answer text: an icon whose `svg-id` names the answer block that holds
// the drawing's SVG ("svg" + question id + "-" + block id).

import { Node, mergeAttributes } from '@tiptap/core';
import { DRAWING_ICON_SRC, drawingSvgId } from '../../exam/model';

export function drawingBlockId(svgId: string | null | undefined, questionId: string): number | null {
  const prefix = `svg${questionId}-`;
  if (!svgId?.startsWith(prefix)) return null;
  const id = Number(svgId.slice(prefix.length));
  return Number.isInteger(id) ? id : null;
}

export const DrawingIcon = Node.create({
  name: 'drawingIcon',
  group: 'inline',
  inline: true,
  atom: true,
  selectable: true,
  draggable: false,
  addAttributes() {
    return {
      svgId: {
        default: null,
        parseHTML: (element) => element.getAttribute('svg-id'),
        renderHTML: (attributes) => ({ 'svg-id': attributes.svgId }),
      },
    };
  },
  parseHTML() {
    return [{ tag: 'img.drawing-icon', priority: 100 }];
  },
  renderHTML({ HTMLAttributes }) {
    return ['img', mergeAttributes({ src: DRAWING_ICON_SRC, class: 'drawing-icon', alt: '' }, HTMLAttributes)];
  },
});

// The editors of the questions on screen, told when the drawing tool saved a new drawing.
const inserters = new Map<string, (svgId: string) => void>();

export function onNewDrawing(questionId: string, insert: (svgId: string) => void): () => void {
  inserters.set(questionId, insert);
  return () => {
    if (inserters.get(questionId) === insert) inserters.delete(questionId);
  };
}

// Whether an editor of the question was on screen to take the drawing's icon.
export function insertNewDrawing(questionId: string, blockId: number): boolean {
  const insert = inserters.get(questionId);
  insert?.(drawingSvgId(questionId, blockId));
  return insert !== undefined;
}
