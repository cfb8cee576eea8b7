// Exam content (question bodies, descriptions, stored answers and drawings) comes from the backend
// and from USB drives and is shown in the page that may call every native command: it is sanitised
// before it reaches the DOM. The markup the exam page turns into controls stays: word gaps
// (`qz-wg-id`, `qz-wg-width`), formulas (`math-field` with `latex`), drawings (`svg-id`) and image
// ids. Nothing of it may act on the page around it: no frames, forms, controls or style sheets
// (inline styles stay, the page keeps them inside the content's box), and no link leads anywhere,
// since following one would take the exam page away.

import DOMPurify from 'dompurify';

const EXAM_MARKUP = {
  ADD_TAGS: ['math-field'],
  ADD_ATTR: ['latex', 'qz-wg-id', 'qz-wg-width', 'svg-id', 'data-image-id'],
  FORBID_TAGS: ['style', 'form', 'input', 'button', 'textarea', 'select', 'iframe', 'object', 'embed'],
};

const LINK_ATTRIBUTES = ['href', 'xlink:href', 'target'];
DOMPurify.addHook('afterSanitizeAttributes', (node) => {
  for (const name of LINK_ATTRIBUTES) node.removeAttribute(name);
});

export function sanitizeHtml(html: string): string {
  return DOMPurify.sanitize(html, EXAM_MARKUP) as string;
}

// A drawing's SVG as the drawing tool exported it; shown as a picture only.
export function sanitizeSvg(svg: string): string {
  return DOMPurify.sanitize(svg, { USE_PROFILES: { svg: true, svgFilters: true }, FORBID_TAGS: ['style'] }) as string;
}
