// Exam content as page elements: the HTML is sanitised, then word gaps become inputs, formulas
// become read-only typeset formulas and pictures get their address.

import { useLayoutEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { createPortal } from 'react-dom';
import katex from 'katex';
import { sanitizeHtml } from '../../exam/sanitize';
import { serviceBaseAddress, type Region } from '../../backend/client';

// The backend's web application, where question pictures live by relative path.
export const webAppAddress = (region: Region): string => `${serviceBaseAddress(region, 'app')}/`;

export interface ImageSource {
  // The exam information of a USB exam keeps its pictures' own addresses.
  keepOwn: boolean;
  images?: Record<string, string>;
  region: Region;
}

function prepare(html: string, wordGap: boolean, source: ImageSource): string {
  const text = wordGap ? html.replace(/<p/g, '<div').replace(/<\/p/g, '</div') : html;
  const template = document.createElement('template');
  template.innerHTML = sanitizeHtml(text);
  for (const img of template.content.querySelectorAll('img')) {
    const own = img.getAttribute('src') ?? '';
    const imageId = img.getAttribute('data-image-id');
    if (source.keepOwn) continue;
    if (source.images && imageId && source.images[imageId])
      img.setAttribute('src', `data:image/jpeg;base64,${source.images[imageId]}`);
    else if (!/^(data:|https?:)/i.test(own)) img.setAttribute('src', `${webAppAddress(source.region)}${own}`);
  }
  return template.innerHTML;
}

export interface ExamHtmlProps {
  html: string;
  wordGap?: boolean;
  source?: ImageSource;
  // The input that stands in each gap, by the gap's id.
  renderGap?: (gapId: string, width: number) => ReactNode;
  id?: string;
}

export function ExamHtml({ html, wordGap = false, source, renderGap, id }: ExamHtmlProps) {
  const container = useRef<HTMLDivElement>(null);
  const [gaps, setGaps] = useState<{ element: Element; gapId: string; width: number }[]>([]);
  const prepared = useMemo(
    () => prepare(html ?? '', wordGap, source ?? { keepOwn: false, region: 'Dev' }),
    [html, wordGap, source],
  );
  useLayoutEffect(() => {
    const root = container.current;
    if (!root) return;
    root.innerHTML = prepared;
    // A formula of the question text is read-only: it is typeset in place of its element.
    for (const element of root.querySelectorAll('[latex]')) {
      const formula = document.createElement('span');
      formula.className = 'formula';
      katex.render(element.getAttribute('latex') ?? '', formula, { throwOnError: false, displayMode: false });
      element.replaceWith(formula);
    }
    setGaps(
      [...root.querySelectorAll('[qz-wg-id]')].map((element) => ({
        element,
        gapId: element.getAttribute('qz-wg-id') ?? '',
        width: Number(element.getAttribute('qz-wg-width')) || 80,
      })),
    );
  }, [prepared]);
  return (
    <>
      <div ref={container} id={id} className="exam-html exam-content" />
      {renderGap && gaps.map(({ element, gapId, width }) => createPortal(renderGap(gapId, width), element, gapId))}
    </>
  );
}
