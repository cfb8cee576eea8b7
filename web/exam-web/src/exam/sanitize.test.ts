// @vitest-environment jsdom
import { describe, expect, it } from 'vitest';
import { sanitizeHtml, sanitizeSvg } from './sanitize';

// Parsed back, so that the checks look at elements and attributes, not at text.
const parse = (html: string) => {
  const template = document.createElement('template');
  template.innerHTML = html;
  return template.content;
};

describe('exam HTML', () => {
  it.each([
    ['a script', '<script>window.x = 1</script>', 'script'],
    ['a frame', '<iframe src="https://elsewhere.example/"></iframe>', 'iframe'],
    [
      'a form with its controls',
      '<form action="https://elsewhere.example/"><input name="a"><button>Go</button></form>',
      'form, input, button',
    ],
    ['a text area and a choice', '<textarea></textarea><select><option>a</option></select>', 'textarea, select'],
    ['an object and an embed', '<object data="x.swf"></object><embed src="x.swf">', 'object, embed'],
    ['a style sheet', '<p>text</p><style>body { display: none }</style>', 'style'],
    [
      'a style sheet in an SVG',
      '<svg><style>body { display: none }</style><rect width="1" height="1"/></svg>',
      'style',
    ],
    ['a linked style sheet', '<link rel="stylesheet" href="https://elsewhere.example/a.css">', 'link'],
    [
      'a refresh and a base',
      '<meta http-equiv="refresh" content="0;url=https://elsewhere.example/"><base href="https://elsewhere.example/">',
      'meta, base',
    ],
  ])('drops %s', (_, html, selector) => {
    expect(parse(sanitizeHtml(html)).querySelectorAll(selector)).toHaveLength(0);
  });

  it('drops event handlers', () => {
    const image = parse(sanitizeHtml('<img src="x.png" onerror="window.x = 1">')).querySelector('img');
    expect(image?.getAttribute('src')).toBe('x.png');
    expect(image?.hasAttribute('onerror')).toBe(false);
  });

  it.each([
    ['a link', '<a href="https://elsewhere.example/" target="_top">more</a>'],
    ['a link within the page', '<a href="/login">more</a>'],
    ['an image map', '<map name="m"><area href="https://elsewhere.example/" shape="rect" coords="0,0,1,1"></map>'],
    [
      'an SVG link',
      '<svg><a href="https://elsewhere.example/" xlink:href="https://elsewhere.example/"><text>more</text></a></svg>',
    ],
    ['a formula link', '<math href="https://elsewhere.example/"><mi>x</mi></math>'],
  ])('keeps %s as text that leads nowhere', (_, html) => {
    const content = parse(sanitizeHtml(html));
    for (const element of content.querySelectorAll('*'))
      for (const name of ['href', 'xlink:href', 'target']) expect(element.hasAttribute(name)).toBe(false);
  });

  it('keeps the exam markup and its formatting', () => {
    const html =
      '<p style="color: red"><strong>Sun</strong> in the <span qz-wg-id="g1" qz-wg-width="80"></span>' +
      '<math-field latex="x^2"></math-field><img class="drawing-icon" svg-id="svg1-2">' +
      '<img src="pic.png" data-image-id="7"></p><table><tbody><tr><td>1</td></tr></tbody></table>';
    expect(sanitizeHtml(html)).toBe(html);
  });
});

describe('drawings', () => {
  it('keep their shapes and lose style sheets and links', () => {
    const svg = parse(
      sanitizeSvg(
        '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 10 10"><style>body { display: none }</style>' +
          '<a href="https://elsewhere.example/"><rect width="10" height="10" fill="#000"/></a></svg>',
      ),
    );
    expect(svg.querySelector('svg')?.getAttribute('viewBox')).toBe('0 0 10 10');
    expect(svg.querySelector('rect')?.getAttribute('fill')).toBe('#000');
    expect(svg.querySelectorAll('style')).toHaveLength(0);
    expect(svg.querySelector('a')?.hasAttribute('href')).toBe(false);
  });
});
